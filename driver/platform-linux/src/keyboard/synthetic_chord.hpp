// A key chord as synthetic core key events (SendEvent) delivered by the X
// server straight to one window: the last road for a window in the
// background when no master keyboard of the session's own can reach it.
//
// The server accepts such events whatever the client then does with them,
// and many toolkits (GTK, Qt, Tk, Chromium) drop them, so a chord sent this
// way is never reported as landed; callers refuse recognised toolkits
// before anything is sent.
//
// Presses pass the action's send gate; releases always go out, so a key
// this road pressed is released on every path.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::keyboard {

// The core KeyPress or KeyRelease event as the SendEvent request carries it.
struct SyntheticKeyEvent {
  bool press = true;
  std::uint8_t keycode = 0;
  xcb_window_t root = 0, event = 0;
  std::int16_t root_x = 0, root_y = 0, event_x = 0, event_y = 0;
  std::uint16_t state = 0;
};
std::array<std::uint8_t, 32> encode_synthetic_key_event(const SyntheticKeyEvent& e);

// The core state bit of a modifier name: shift 1, ctrl/control 4, alt/mod1
// 8, win/super/meta/mod4 0x40; 0 for other names (case-insensitive).
std::uint16_t modifier_state_mask(std::string_view name);

// The deepest descendant of `window` whose rectangle holds the point, and
// the point in its coordinates (children tried from the topmost down; the
// geometry alone decides, so an unmapped child is entered too).
struct ChildPoint {
  xcb_window_t window = 0;
  std::int32_t x = 0, y = 0;
};
Result<ChildPoint> deepest_child_at_point(const x11::XConnection& conn, xcb_window_t window, std::int32_t x,
                                          std::int32_t y);

// One synthetic key event (propagate off, mask KeyPress or KeyRelease) to
// `e.event`. A press after the action's deadline or cancel is refused.
Result<Done> send_synthetic_key_event(const x11::XConnection& conn, const SyntheticKeyEvent& e);

// Sends the chord to `window` (at the window-local `point`, to the deepest
// child there): modifiers pressed in order with the running state, the key
// pressed, held 10 ms and released with the full state, modifiers released
// in reverse order. A key that no keycode carries goes out on a borrowed
// spare keycode, given back after the client had time to read the events.
Result<Done> send_synthetic_key_chord(std::uint64_t window, std::optional<std::pair<std::int32_t, std::int32_t>> point,
                                      std::string_view key, const std::vector<std::string>& modifiers);

}  // namespace kiv::platform::keyboard
