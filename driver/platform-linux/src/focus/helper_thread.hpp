// Short-lived helper threads for X11 waits that could hang: each runs one
// job on a detached thread named "kiv-x11-foreground" (2 MiB stack) with its
// own X connection. The caller waits with a deadline and drops a late
// answer; a thread that cannot be started counts as one that never answered.
#pragma once

#include <pthread.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace kiv::platform::focus {

template <class T>
std::future<T> on_helper_thread(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto* job = new std::function<void()>([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        pthread_setname_np(pthread_self(), "kiv-x11-foregro");  // the kernel keeps 15 characters
        (*run)();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete job;  // the promise breaks with it: no answer
  return future;
}

template <class T>
std::optional<T> answer_by(std::future<T>& f, std::chrono::steady_clock::time_point deadline) {
  if (f.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  try {
    return f.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kiv::platform::focus
