#include "session/action_scope.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kiv/core/sessions/call_value.hpp"

namespace kiv::platform::session {

namespace {
thread_local std::shared_ptr<ActionContext> tl_action;

void shut_and_close(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}
}  // namespace

ActionContext::~ActionContext() {
  std::lock_guard lock(sockets_mutex_);
  if (sockets_) {
    for (int fd : *sockets_) ::close(fd);
  }
}

bool ActionContext::cancelled() const {
  std::lock_guard lock(sockets_mutex_);
  return !sockets_.has_value();
}

std::shared_ptr<ActionContext> new_action_scope(Clock::duration budget) {
  auto context = std::make_shared<ActionContext>(Clock::now() + budget);
  context->call_guard = core::current_call_value();
  return context;
}

std::shared_ptr<ActionContext> enter_action_scope(std::shared_ptr<ActionContext> context) {
  auto previous = std::move(tl_action);
  tl_action = std::move(context);
  return previous;
}

void exit_action_scope(std::shared_ptr<ActionContext> previous) { tl_action = std::move(previous); }

std::shared_ptr<ActionContext> current_action_context() { return tl_action; }

ActionScope::ActionScope(Clock::duration budget) {
  if (tl_action) {
    context_ = tl_action;
  } else {
    context_ = new_action_scope(budget);
    owns_ = true;
  }
  previous_ = enter_action_scope(context_);
}

ActionScope::ActionScope(std::shared_ptr<ActionContext> context) : context_(std::move(context)) {
  previous_ = enter_action_scope(context_);
}

ActionScope::~ActionScope() {
  exit_action_scope(std::move(previous_));
  if (owns_) cancel_action_io(*context_);
}

Clock::time_point action_deadline_after(Clock::duration budget) {
  auto candidate = Clock::now() + budget;
  if (!tl_action) return candidate;
  return tl_action->deadline < candidate ? tl_action->deadline : candidate;
}

void sleep_within_action(Clock::duration pause) {
  auto until = action_deadline_after(pause);
  auto context = tl_action;
  if (!context) {
    std::this_thread::sleep_until(until);
    return;
  }
  std::unique_lock lock(context->sockets_mutex_);
  context->cancelled_cv_.wait_until(lock, until, [&] { return !context->sockets_.has_value(); });
}

Error foreground_timeout_error() {
  return Error("foreground_timeout: the call ran out of time, so no further input was sent",
               ErrorKind::foreground_timeout);
}

Result<SendPermit> acquire_send_permit() {
  SendPermit permit;
  auto context = tl_action;
  if (!context) return permit;
  std::unique_lock lock(context->send_mutex_);
  if (context->cancelled() || context->expired()) return fail(foreground_timeout_error());
  permit.context_ = std::move(context);
  permit.lock_ = std::move(lock);
  return permit;
}

Result<Done> register_action_socket(int fd) {
  auto context = tl_action;
  if (!context) return Done{};
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail(std::string("could not register the action's socket: ") + std::strerror(errno));
  std::lock_guard lock(context->sockets_mutex_);
  if (!context->sockets_) {
    // Already cancelled: the connection is dead from the start.
    shut_and_close(dup);
    return Done{};
  }
  context->sockets_->push_back(dup);
  return Done{};
}

void cancel_action_io(ActionContext& context) {
  {
    std::lock_guard lock(context.sockets_mutex_);
    if (context.sockets_) {
      for (int fd : *context.sockets_) ::shutdown(fd, SHUT_RDWR);
      for (int fd : *context.sockets_) ::close(fd);
      context.sockets_.reset();
    }
  }
  context.cancelled_cv_.notify_all();
  // An event being sent has been sent once the send lock is free again.
  std::lock_guard send(context.send_mutex_);
}

void release_action_context(std::shared_ptr<ActionContext> context) {
  if (context) cancel_action_io(*context);
}

std::string format_step_timeout(Clock::duration d) {
  // Exact to the nanosecond, trailing zeros dropped: "12s", "12.04s",
  // "850ms", "11.999876543s". A time-out is never rounded to a neater one.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) ns = 0;
  auto written = [](long long whole, long long frac, int width, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(width) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ns >= 1000000000LL) return written(ns / 1000000000LL, ns % 1000000000LL, 9, "s");
  if (ns >= 1000000LL) return written(ns / 1000000LL, ns % 1000000LL, 6, "ms");
  if (ns >= 1000LL) return written(ns / 1000LL, ns % 1000LL, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

}  // namespace kiv::platform::session
