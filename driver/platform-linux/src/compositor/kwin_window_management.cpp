#include "compositor/kwin_window_management.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "compositor/kwin_helper.hpp"
#include "plasma-window-management-client-protocol.h"

namespace kiv::platform::compositor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kActive = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
// window_with_uuid came with version 13; later versions add nothing read here.
constexpr std::uint32_t kLeastVersion = 13, kMostVersion = 16;

struct Management {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  org_kde_plasma_window_management* wm = nullptr;
  std::uint32_t name = 0, version = 0;
  std::vector<std::string> uuids;  // in KWin's announcement order
  ~Management() {
    if (wm) org_kde_plasma_window_management_destroy(wm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

// What one window object has told.
struct WindowState {
  std::uint32_t events = 0, flags = 0;
  std::optional<std::int32_t> pid;
  bool unmapped = false;
};

std::string system_error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Dispatches until `done` holds or the deadline passes.
Expected<bool, std::string> wait_for(wl_display* display, const std::function<bool()>& done, Clock::time_point deadline,
                                     const char* label) {
  const std::string timed_out = std::string("wayland capture timed out waiting for ") + label;
  for (;;) {
    if (wl_display_dispatch_pending(display) < 0)
      return unexpected(system_error("wayland dispatch failed", wl_display_get_error(display)));
    if (done()) return true;
    if (wl_display_flush(display) < 0 && errno != EAGAIN) return unexpected(system_error("wayland flush failed", errno));
    if (wl_display_prepare_read(display) != 0) continue;  // events arrived meanwhile
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        wl_display_cancel_read(display);
        return unexpected(timed_out);
      }
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const int err = errno;
        wl_display_cancel_read(display);
        return unexpected(system_error("poll on wayland fd failed", err));
      }
      if (r == 0) {
        wl_display_cancel_read(display);
        return unexpected(timed_out);
      }
      break;
    }
    if (wl_display_read_events(display) < 0) return unexpected(system_error("wayland read failed", errno));
  }
}

// A sync request answered: everything sent before it has been dispatched.
Expected<bool, std::string> round_trip(wl_display* display, Clock::time_point deadline, const char* label) {
  bool done = false;
  static const wl_callback_listener listener = {[](void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
  }};
  wl_callback* cb = wl_display_sync(display);
  wl_callback_add_listener(cb, &listener, &done);
  auto r = wait_for(display, [&] { return done; }, deadline, label);
  wl_callback_destroy(cb);
  return r;
}

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* m = static_cast<Management*>(data);
  if (std::strcmp(interface, org_kde_plasma_window_management_interface.name) == 0 && m->name == 0) {
    m->name = name;
    m->version = version;
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

const org_kde_plasma_window_management_listener kManagementListener = {
    [](void*, org_kde_plasma_window_management*, std::uint32_t) {},
    [](void*, org_kde_plasma_window_management*, std::uint32_t) {},
    [](void*, org_kde_plasma_window_management*, wl_array*) {},
    [](void*, org_kde_plasma_window_management*, const char*) {},
    [](void* data, org_kde_plasma_window_management*, std::uint32_t, const char* uuid) {
      static_cast<Management*>(data)->uuids.emplace_back(uuid ? uuid : "");
    },
};

const org_kde_plasma_window_listener kWindowListener = {
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void* data, org_kde_plasma_window*, std::uint32_t flags) {
      auto* s = static_cast<WindowState*>(data);
      ++s->events;
      s->flags = flags;
    },
    [](void*, org_kde_plasma_window*, std::int32_t) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void* data, org_kde_plasma_window*) { static_cast<WindowState*>(data)->unmapped = true; },
    [](void*, org_kde_plasma_window*) {},
    [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
    [](void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {},
    [](void*, org_kde_plasma_window*) {},
    [](void* data, org_kde_plasma_window*, std::uint32_t pid) {
      if (pid <= 2147483647u) static_cast<WindowState*>(data)->pid = static_cast<std::int32_t>(pid);
    },
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
};

// A fresh connection with KWin's window management bound (and the windows
// it announced on binding).
Expected<std::unique_ptr<Management>, std::string> bind_kwin_window_management(Clock::time_point deadline) {
  auto m = std::make_unique<Management>();
  m->display = wl_display_connect(nullptr);
  if (!m->display) return unexpected(system_error("wayland connect failed", errno));
  m->registry = wl_display_get_registry(m->display);
  wl_registry_add_listener(m->registry, &kRegistryListener, m.get());
  if (auto r = round_trip(m->display, deadline, "KWin registry"); !r) return unexpected(r.error());
  if (m->name == 0 || m->version < kLeastVersion)
    return unexpected(std::string("KWin window management protocol unavailable"));
  m->wm = static_cast<org_kde_plasma_window_management*>(wl_registry_bind(
      m->registry, m->name, &org_kde_plasma_window_management_interface, std::min(m->version, kMostVersion)));
  org_kde_plasma_window_management_add_listener(m->wm, &kManagementListener, m.get());
  if (auto r = round_trip(m->display, deadline, "KWin registry"); !r) return unexpected(r.error());
  return m;
}

struct WindowObject {
  org_kde_plasma_window* window = nullptr;
  std::unique_ptr<WindowState> state = std::make_unique<WindowState>();
  WindowObject(Management& m, const std::string& uuid)
      : window(org_kde_plasma_window_management_get_window_by_uuid(m.wm, uuid.c_str())) {
    org_kde_plasma_window_add_listener(window, &kWindowListener, state.get());
  }
  ~WindowObject() {
    if (window) org_kde_plasma_window_destroy(window);
  }
  WindowObject(WindowObject&& other) noexcept : window(other.window), state(std::move(other.state)) {
    other.window = nullptr;
  }
  WindowObject(const WindowObject&) = delete;
};

}  // namespace

Expected<std::vector<KwinPlasmaWindow>, std::string> kwin_plasma_windows(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto m = bind_kwin_window_management(deadline);
  if (!m) return unexpected(m.error());
  std::vector<WindowObject> objects;
  objects.reserve((*m)->uuids.size());
  for (const auto& uuid : (*m)->uuids) objects.emplace_back(**m, uuid);
  if (auto r = round_trip((*m)->display, deadline, "KWin windows"); !r) return unexpected(r.error());
  std::vector<KwinPlasmaWindow> windows;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].state->unmapped) continue;
    auto id = kwin_id_registry().intern((*m)->uuids[i]);
    if (!id) continue;  // no id to hand out: the window cannot be named
    windows.push_back({*id, (*m)->uuids[i], objects[i].state->pid});
  }
  return windows;
}

Expected<bool, KwinActivationFailure> kwin_request_active(const std::string& uuid) {
  const auto bind_deadline = Clock::now() + 5s;
  auto m = bind_kwin_window_management(bind_deadline);
  if (!m) return unexpected(KwinActivationFailure{false, m.error()});
  WindowObject object(**m, uuid);
  WindowState& state = *object.state;
  if (auto r = wait_for((*m)->display, [&] { return state.events > 0; }, bind_deadline, "KWin window state"); !r)
    return unexpected(KwinActivationFailure{true, r.error()});
  const std::uint32_t before = state.events;
  org_kde_plasma_window_set_state(object.window, kActive, kActive);
  auto r = wait_for((*m)->display, [&] { return state.events > before && (state.flags & kActive) != 0; },
                    Clock::now() + 1s, "KWin activation");
  if (!r) return unexpected(KwinActivationFailure{true, r.error()});
  return true;
}

}  // namespace kiv::platform::compositor
