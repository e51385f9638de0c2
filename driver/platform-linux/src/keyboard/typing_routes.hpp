// The blocking typing steps of type_text on X11: key events on the core
// keyboard (desktop road, and the foreground road under the focus guard),
// key events through the session's master keyboard (background), with the
// optional pause between characters, and the step's time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "element/element_focus.hpp"
#include "focus/focus_guard.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::keyboard {

// 12 s + 40 ms per character, plus the pauses; with native Wayland input at
// least 15 s + 100 ms per character, plus the pauses. Saturating.
std::chrono::milliseconds type_text_step_duration(std::size_t characters, std::uint64_t delay_ms,
                                                  bool native_wayland);
// The same for the session: native Wayland input active or not.
std::chrono::milliseconds type_text_step_duration(std::size_t characters, std::uint64_t delay_ms);

// `delay_ms`: a non-negative integer capped at 200, anything else 0.
std::uint64_t delay_ms_arg(const Json& args);

// The core keyboard (the focused application); one key per character with
// the pause when `delay_ms` is above 0.
Result<std::size_t> xtest_type_text(std::string_view text, std::uint64_t delay_ms);

// Under the guarded foreground run for the exact window; the element, when
// given, is focused first (`element_index` names it in the refusal).
Result<focus::GuardedOutcome> foreground_type_text(std::uint32_t pid, std::uint64_t window, std::string_view text,
                                                   std::uint64_t delay_ms,
                                                   const std::optional<element::FocusTarget>& element,
                                                   std::optional<std::uint64_t> element_index = std::nullopt);

// The session's master keyboard focused on the window (or, for a
// keyboard-grabbing popup of the target, the master keyboard of the session
// whose click opened it); the person's focus stays where it is.
// popup_keyboard_grab when no master keyboard reaches the target's popup.
struct BackgroundTyping {
  std::size_t characters = 0;
  bool delivery_confirmed = true;  // the server reported every key event written
  bool focus_held = true;          // the master keyboard kept the window's focus through the keys
  std::vector<std::string> released_stuck_input;
};
Result<BackgroundTyping> background_type_text(const std::string& session_key, std::uint32_t pid,
                                              std::uint64_t window, std::string_view text, std::uint64_t delay_ms);

}  // namespace kiv::platform::keyboard
