// Key taps through XTEST on the caller's X11 connection (which it owns and
// already uses for XTEST input): press and release one keycode, optionally
// only while Caps Lock is off.
#pragma once

#include <cstdint>

#include "kiv/platform/error.hpp"

struct xcb_connection_t;

namespace kiv::platform::input {

Result<Done> xtest_tap_key(xcb_connection_t* conn, std::uint8_t keycode);
// Sends nothing when the Lock modifier is active.
Result<Done> xtest_tap_key_unless_caps_locked(xcb_connection_t* conn, std::uint8_t keycode);

}  // namespace kiv::platform::input
