#include "focus/compositor_activate.hpp"

#include <chrono>
#include <cstdlib>

#include "compositor/kiv_compositor_input.hpp"
#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/compositor_kwin.hpp"
#include "focus/compositor_niri.hpp"
#include "focus/compositor_sway.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::focus {

namespace {

bool inject_socket_named() {
  const char* v = std::getenv("KIV_INJECT_SOCKET");
  return v != nullptr && *v != '\0' && proc::valid_utf8(v);
}

}  // namespace

Result<Done> activate_compositor_window(std::uint64_t window, std::uint32_t pid) {
  if (inject_socket_named()) return compositor::kiv_compositor_focus(pid, window);
  if (compositor::wayland_native_input_active()) {
    // niri proves the window by pid in its own list before focusing it.
    auto plan = niri_prior_focus(static_cast<std::int32_t>(pid), window);
    if (!plan) return fail(plan.error());
    return niri_focus_window(*plan);
  }
  if (std::getenv("SWAYSOCK") != nullptr) {
    auto found = compositor::sway_window_by_id(static_cast<std::int64_t>(window));
    if (found) {
      if (found->pid != static_cast<std::int32_t>(pid))
        return fail(foreground_unavailable_error("window " + std::to_string(window) + " is not a window of pid " +
                                                 std::to_string(pid)));
      return session::input_send_gate([&] {
        return sway_focus_container(static_cast<std::int32_t>(pid), window,
                                    session::action_deadline_after(std::chrono::seconds(2)));
      });
    }
  }
  return fail(foreground_unavailable_error("no Wayland compositor adapter can activate exact window " +
                                           std::to_string(window) + " of pid " + std::to_string(pid)));
}

Result<Done> activate_wayland_window(std::uint64_t window, std::uint32_t pid) {
  if (kwin_window_id_live(window))
    return session::input_send_gate([&] { return kwin_activate_window(window, static_cast<std::int32_t>(pid)); });
  return activate_compositor_window(window, pid);
}

}  // namespace kiv::platform::focus
