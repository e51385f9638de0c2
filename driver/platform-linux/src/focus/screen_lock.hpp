// The screen-lock probe: input is never sent into a locked session. Every
// route that sends foreground or desktop input calls `check_screen_lock`
// after its own checks and just before it sends. It sends nothing and keeps
// no state; each call asks the screensaver afresh, bounded by 250 ms and the
// action's deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kiv::platform::focus {

// True: the caller read back that the target holds the keyboard focus.
// False: it read back another focus. A text: why no read-back exists.
using FocusReadBack = std::variant<bool, std::string>;

// Leniency 0 demands a known lock state or a confirmed focus; 1 (a body
// that activates the target itself) and 2 (desktop input addressing no
// window) accept an undetermined lock state. Nothing, or a refusal text
// beginning "screen_locked: " or "foreground_unavailable: ".
std::optional<std::string> check_screen_lock(std::uint8_t leniency, FocusReadBack read_back);

}  // namespace kiv::platform::focus
