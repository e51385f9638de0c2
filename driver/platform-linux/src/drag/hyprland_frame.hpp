// Desktop-frame points on a native Hyprland session. The desktop capture
// starts at the layout's origin, and Hyprland places windows in its own
// global space, so a desktop pixel lands in a window at
// (pixel + layout origin - window origin).
#pragma once

#include <cstdint>
#include <optional>

#include "drag/parallel_paths.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::drag {

// None when the session is not native Hyprland (the caller maps as
// elsewhere); otherwise the window-local point, or why it cannot be placed:
// a window Hyprland does not list, or a layout it will not give, refuses
// rather than guessing.
std::optional<Result<PointF>> hyprland_desktop_point_to_window_local(std::uint64_t window, double x, double y);

}  // namespace kiv::platform::drag
