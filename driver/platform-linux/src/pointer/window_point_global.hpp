// A window-local point in the global pointer space the input routes press
// at: on native Wayland (niri) from the compositor's layout, elsewhere the
// window's origin from the session's window list added to the point.
#pragma once

#include <cstdint>
#include <utility>

#include "kiv/platform/error.hpp"

namespace kiv::platform::pointer {

using IntPoint = std::pair<std::int32_t, std::int32_t>;

// Adds two points on each axis, saturating at the 32-bit limits.
IntPoint saturating_offset(IntPoint point, IntPoint origin);

// niri: a fresh layout read (1 s); refused for layouts of several outputs
// and windows placed on no output or gone.
Result<IntPoint> niri_window_point_to_global(std::uint64_t window, IntPoint point);

// Native Wayland input active: the niri mapping. Otherwise the session
// window's origin plus the point; a window no backend knows leaves the
// point unchanged.
Result<IntPoint> window_point_to_global(std::uint64_t window, IntPoint point);

}  // namespace kiv::platform::pointer
