// Mouse buttons held between tool calls on native Wayland. A held button
// lives on a virtual pointer of its own that must stay connected between
// calls: mouse_button_down presses on it, mouse_drag moves it, and
// mouse_button_up releases it. One long-lived owner thread,
// "kiv-persistent-vptr", keeps those connections for every cursor and does
// all of their input; callers hand it a request and wait for its answer
// until their action's deadline (2 s without an action).
//
// Nothing stays pressed by accident: a press that lands after its caller
// gave up is released again, a connection that breaks counts as released
// (the compositor drops the device's buttons with it), and the owner lets go
// of a hold nobody has touched for longer than the hold bound, even when no
// table remembers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kiv/platform/error.hpp"

namespace kiv::platform::input {

// What ending a cursor's hold did.
struct HeldPointerEnded {
  bool released = false;           // the cursor held a button, and it was let go
  bool release_confirmed = false;  // the compositor confirmed the release
  std::string detail;
};

// Presses `x11_button` (1 left, 2 middle, 3 right) at a point of the global
// pointer space over `window`, on the cursor's persistent pointer, and leaves
// it held. `record_hold` runs when the hold stands: the owner confirmed the
// press while the caller's action was still live, or the release of a press
// that landed as the action ended failed (the button is then still down).
Result<Done> vptr_press_held_button(const std::string& cursor, std::uint64_t window,
                                    std::pair<std::int32_t, std::int32_t> target, std::uint8_t x11_button,
                                    const std::function<void()>& record_hold);
// Moves the cursor's held button to a point of the global pointer space.
// On niri a move into a pointer space that changed since the press ends the
// hold instead (the button is released where the pointer is): the error
// then comes with `ended` filled in.
Result<Done> vptr_move_held_button(const std::string& cursor, std::int32_t x, std::int32_t y,
                                   std::optional<HeldPointerEnded>* ended = nullptr);
// Releases the button; the hold ends when it was the cursor's last one.
Result<Done> vptr_release_held_button(const std::string& cursor, std::uint8_t x11_button);
// Releases whatever the cursor's pointer still holds and drops its
// connection; `released` is false when it held nothing.
Result<HeldPointerEnded> persistent_vptr_end(const std::string& cursor);

// Ends the cursor's hold within `budget` (a driver session ended, or the
// hold outlived its bound); nothing, or the text saying it was not released.
std::optional<std::string> end_persistent_hold(const std::string& cursor,
                                               std::chrono::steady_clock::duration budget = std::chrono::seconds(5));

// Whether the owner holds a button for the cursor or has a press of it still
// to handle.
bool persistent_pointer_claimed(const std::string& cursor);
std::uint64_t pending_press_count(const std::string& cursor);
bool persistent_pointer_holds(const std::string& cursor);

// The owner releases a hold untouched (no press or move) for this long.
inline constexpr std::chrono::seconds kPersistentHoldBound{75};
// Tests shorten the bound.
void set_persistent_hold_bound_for_tests(std::chrono::steady_clock::duration bound);

}  // namespace kiv::platform::input
