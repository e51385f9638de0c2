#include "drag/hyprland_frame.hpp"

#include <string>

#include "actions/action_frame.hpp"
#include "compositor/hyprland.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::drag {

std::optional<Result<PointF>> hyprland_desktop_point_to_window_local(std::uint64_t window, double x, double y) {
  const auto s = session::cached_wayland_session();
  if (!s.native() || s.compositor != session::Compositor::hyprland) return std::nullopt;
  auto client = compositor::hyprland_client_by_address(window);
  if (!client) return Result<PointF>(fail("Hyprland does not list window " + std::to_string(window)));
  auto layout = actions::hyprland_current_layout();
  if (!layout) return Result<PointF>(fail(layout.error()));
  return Result<PointF>(PointF{x + double(layout->x) - double(client->x), y + double(layout->y) - double(client->y)});
}

}  // namespace kiv::platform::drag
