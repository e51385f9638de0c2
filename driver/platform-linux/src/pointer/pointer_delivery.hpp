// Delivering a press train or wheel steps to one exact X11 window, or to a
// point of the desktop.
//
// Background (delivery mode not foreground): a plain left click is first
// offered to the accessible under the point (its activation action); else
// the press goes through the session's own XInput 2 master pointer, with the
// person's pointer and focus left as they were. Modified clicks are refused
// in the background: the only route that carries modifier state is the
// core pointer and keyboard, which belong to the person.
//
// Foreground: under the guarded foreground run (interaction lock, the exact
// target activated and proven, the prior focus restored) the press goes
// through XTest on the core pointer.
//
// Every route runs on the calling (blocking) thread inside the current
// action scope; no input is sent after its deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "focus/focus_guard.hpp"
#include "focus/focus_outcome.hpp"
#include "kiv/platform/error.hpp"
#include "pointer/pointer_common.hpp"

namespace kiv::platform::pointer {

struct ClickRequest {
  std::string session_key;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  std::pair<std::int32_t, std::int32_t> window_point{0, 0};
  std::uint8_t button = 1;
  std::uint64_t count = 1;
  std::vector<std::string> modifiers;
  RequestedMode mode = RequestedMode::unspecified;
  // Only an accessibility action may deliver this click (the toolkit drops
  // synthetic pointer input and no real-device route exists).
  bool accessibility_only = false;
  // Try the accessible under the point first (plain left clicks).
  bool try_accessible = true;
};

struct ClickDelivery {
  // The path word, or one of the refusal words background_unavailable,
  // background_unavailable_pointer (nothing was sent then).
  std::string route;
  PointerClickOutcome outcome;
  std::optional<focus::FocusOutcome> focus;
  std::optional<std::string> restore_warning;
  std::optional<std::pair<std::int32_t, std::int32_t>> screen_point;
  // Foreground delivery: the guarded run's whole report (with the window
  // change the press caused, when one was seen).
  std::optional<focus::GuardedOutcome> guarded;
};

// The toolkit drops synthetic pointer input and no real-device route (the
// session's master pointer fed by XTEST slaves or uinput) reaches it.
bool pointer_route_missing_for(std::uint32_t pid);

Result<ClickDelivery> deliver_window_click(const ClickRequest& request);

// One pointer action through XTest on the core pointer at a screen point
// (the person's own pointer): the modifier keys (key names, pressed in order)
// held down, the pointer moved, `clicks` clicks (0 counts as 1), everything
// released. Runs inside the caller's action scope: presses and the motion
// pass its send gate, pauses end at its deadline, releases always go out.
Result<Done> xtest_pointer_action(std::int32_t x, std::int32_t y, std::uint8_t button, std::uint64_t clicks,
                                  const std::vector<std::string>& modifiers);
inline Result<Done> xtest_click_at(std::int32_t x, std::int32_t y, std::uint8_t button, std::uint64_t count,
                                   const std::vector<std::string>& modifiers) {
  return xtest_pointer_action(x, y, button, count, modifiers);
}
Result<Done> xtest_wheel_at(std::int32_t x, std::int32_t y, std::uint8_t button, std::uint64_t steps);

// The X wheel button of a direction word: up 4, down 5, left 6, right 7.
std::optional<std::uint8_t> wheel_button(std::string_view direction);

struct WheelRequest {
  std::string session_key;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  std::pair<std::int32_t, std::int32_t> window_point{0, 0};
  std::uint8_t button = 5;
  std::uint64_t steps = 3;
  RequestedMode mode = RequestedMode::unspecified;
};
struct WheelDelivery {
  std::string route;  // mpx_pointer or x11_xtest_fg
  std::optional<focus::FocusOutcome> focus;
  std::optional<std::string> restore_warning;
  std::pair<std::int32_t, std::int32_t> screen_point{0, 0};
  bool focus_unchanged = true;
};
Result<WheelDelivery> deliver_window_wheel(const WheelRequest& request);

// The root position of a window point.
Result<std::pair<std::int32_t, std::int32_t>> window_point_to_screen(std::uint64_t window,
                                                                    std::pair<std::int32_t, std::int32_t> point);

}  // namespace kiv::platform::pointer
