#include "input/mpx_lifetime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = std::chrono::seconds(1800);

struct PopupHold {
  std::vector<std::uint64_t> windows;
  std::optional<MpxClock::time_point> release_deadline;
};

std::mutex g_holds_mutex;
std::map<std::string, PopupHold> g_holds;
std::mutex g_last_use_mutex;
std::map<std::string, MpxClock::time_point> g_last_use;
std::mutex g_limit_mutex;
std::optional<std::chrono::milliseconds> g_test_limit;

// A detached thread with a name; false when it could not be started.
bool spawn_named(const char* name, std::function<void()> body) {
  auto* job = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    return false;
  }
  pthread_setname_np(thread, name);
  return true;
}

// All popups gone: none viewable (a window that no longer exists is gone).
// A display that cannot be asked proves nothing: not gone.
bool popups_gone(const std::vector<std::uint64_t>& windows) {
  if (windows.empty()) return true;
  auto conn = x11::XConnection::open();
  if (!conn) return false;
  for (auto w : windows) {
    if (!x11::fits_x11(w)) continue;
    xcb_generic_error_t* error = nullptr;
    auto* attrs = xcb_get_window_attributes_reply(
        conn->get(), xcb_get_window_attributes(conn->get(), static_cast<xcb_window_t>(w)), &error);
    if (error != nullptr) {
      std::free(error);
      continue;
    }
    if (attrs == nullptr) return false;
    const bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    if (viewable) return false;
  }
  return true;
}

void popup_release_wait(const std::string& key, MpxClock::time_point deadline) {
  std::optional<MpxClock::time_point> gone_since;
  for (;;) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard action(mpx_action_lock());
    std::lock_guard holds(g_holds_mutex);
    auto it = g_holds.find(key);
    // Cancelled by a new use, or another waiter took over.
    if (it == g_holds.end() || it->second.release_deadline != deadline) return;
    const bool gone = popups_gone(it->second.windows);
    const auto now = MpxClock::now();
    if (gone) {
      if (!gone_since) gone_since = now;
    } else {
      gone_since.reset();
    }
    if ((gone_since && now - *gone_since >= 250ms) || now >= deadline) {
      g_holds.erase(it);
      release_session_mpx(key);
      return;
    }
  }
}

}  // namespace

void touch_session_mpx(const std::string& session_key) {
  {
    std::lock_guard lock(g_last_use_mutex);
    g_last_use[session_key] = MpxClock::now();
  }
  std::lock_guard lock(g_holds_mutex);
  if (auto it = g_holds.find(session_key); it != g_holds.end()) it->second.release_deadline.reset();
}

void start_mpx_idle_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)spawn_named("kiv-mpx-idle-re", [] {
      for (;;) {
        std::this_thread::sleep_for(60s);
        (void)retire_idle_sessions(std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit));
      }
    });
  });
}

std::vector<std::string> retire_idle_sessions(std::chrono::seconds idle) {
  std::lock_guard action(mpx_action_lock());
  std::vector<std::string> keys;
  {
    std::lock_guard lock(g_last_use_mutex);
    const auto now = MpxClock::now();
    for (const auto& [key, used] : g_last_use) {
      if (used > now) continue;
      if (std::chrono::duration_cast<std::chrono::seconds>(now - used) >= idle) keys.push_back(key);
    }
  }
  for (const auto& key : keys) retire_session_mpx(key);
  return keys;
}

void retire_session_mpx(const std::string& session_key) {
  std::lock_guard holds(g_holds_mutex);
  std::lock_guard uses(g_last_use_mutex);
  if (auto it = g_holds.find(session_key); it != g_holds.end()) {
    if (it->second.release_deadline) return;  // a release already waits
    if (!it->second.windows.empty()) {
      auto last = g_last_use.find(session_key);
      std::optional<std::chrono::milliseconds> limit;
      {
        std::lock_guard l(g_limit_mutex);
        limit = g_test_limit;
      }
      const MpxClock::duration wait = limit ? MpxClock::duration(*limit) : MpxClock::duration(kIdleLimit);
      const auto deadline = (last != g_last_use.end() && !limit ? last->second : MpxClock::now()) + wait;
      if (!spawn_named("kiv-mpx-popup-w", [session_key, deadline] { popup_release_wait(session_key, deadline); }))
        return;
      it->second.release_deadline = deadline;
      g_last_use.erase(session_key);
      return;
    }
    g_holds.erase(it);
  }
  g_last_use.erase(session_key);
  release_session_mpx(session_key);
}

void add_session_popups(const std::string& session_key, const std::vector<std::uint64_t>& windows) {
  if (windows.empty()) return;
  std::lock_guard lock(g_holds_mutex);
  // A popup holds the keyboard of the one session whose click opened it.
  for (auto& [key, hold] : g_holds) {
    if (key == session_key) continue;
    auto& w = hold.windows;
    w.erase(std::remove_if(w.begin(), w.end(),
                           [&](std::uint64_t id) {
                             return std::find(windows.begin(), windows.end(), id) != windows.end();
                           }),
            w.end());
  }
  auto& list = g_holds[session_key].windows;
  list.insert(list.end(), windows.begin(), windows.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::optional<std::string> popup_holder(std::uint64_t window) {
  std::lock_guard lock(g_holds_mutex);
  for (const auto& [key, hold] : g_holds)
    if (std::binary_search(hold.windows.begin(), hold.windows.end(), window)) return key;
  return std::nullopt;
}

void drop_popup(std::uint64_t window) {
  std::lock_guard lock(g_holds_mutex);
  for (auto& [key, hold] : g_holds) {
    auto& w = hold.windows;
    w.erase(std::remove(w.begin(), w.end(), window), w.end());
  }
}

void forget_popup_hold(const std::string& session_key) {
  std::lock_guard lock(g_holds_mutex);
  g_holds.erase(session_key);
}

bool release_waiting(const std::string& session_key) {
  std::lock_guard lock(g_holds_mutex);
  auto it = g_holds.find(session_key);
  return it != g_holds.end() && it->second.release_deadline.has_value();
}

void set_popup_wait_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard l(g_limit_mutex);
  g_test_limit = limit;
}

}  // namespace kiv::platform::input
