// A window-local point mapped to the screen (root window) through the X
// server: the window's origin on the root plus the point, fractions kept.
#pragma once

#include <cstdint>
#include <utility>

#include "kiv/platform/error.hpp"

namespace kiv::platform::x11 {

// Opens its own connection to the display the environment names; a display
// that cannot be opened or a window the server does not know is an error,
// never a guessed position.
Result<std::pair<double, double>> x11_translate_to_root(std::uint32_t window, double x, double y);

}  // namespace kiv::platform::x11
