#include "compositor/window_rect.hpp"

#include <cstdlib>

#include "compositor/inject_socket.hpp"
#include "compositor/shell_helper.hpp"
#include "compositor/sway_ipc.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::compositor {

std::optional<std::pair<std::int32_t, std::int32_t>> compositor_window_rect(std::uint32_t pid, std::uint64_t window_id,
                                                                            const std::optional<std::string>& title) {
  if (!session::cached_wayland_session().native()) return std::nullopt;
  if (auto g = compositor_window_geometry(pid); g && *g) return std::make_pair((*g)->origin_x, (*g)->origin_y);
  if (auto w = sway_main_window_for_pid(static_cast<std::int32_t>(pid))) return std::make_pair(w->x, w->y);
  if (window_id != 0) {
    if (auto w = sway_window_by_id(static_cast<std::int64_t>(window_id))) return std::make_pair(w->x, w->y);
  }
  auto reply = call_shell_helper_versioned("GetRects", session::action_deadline_after(std::chrono::milliseconds(800)));
  if (reply) {
    if (auto rects = parse_window_rects(*reply, pid)) {
      const ShellWindowRect* only = nullptr;
      int matches = 0;
      for (const auto& r : *rects) {
        if (window_id != 0 && r.id != window_id) continue;
        only = &r;
        ++matches;
      }
      if (matches == 1) return std::make_pair(only->x, only->y);
    }
  }
  if (title) {
    if (auto w = sway_window_by_title(*title)) return std::make_pair(w->x, w->y);
  }
  return std::nullopt;
}

}  // namespace kiv::platform::compositor
