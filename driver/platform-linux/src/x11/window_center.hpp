// The centre of an X11 window in root-window pixels, on a connection of its
// own: the anchor of a window when an action names no point.
#pragma once

#include <cstdint>
#include <utility>

#include "kiv/platform/error.hpp"

namespace kiv::platform::x11 {

Result<std::pair<std::int32_t, std::int32_t>> x11_window_center(std::uint32_t window);

}  // namespace kiv::platform::x11
