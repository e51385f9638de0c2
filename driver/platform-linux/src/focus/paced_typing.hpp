// Typing one character at a time with a pause after each, for callers that
// ask for a per-character delay (debounced search boxes, autocomplete).
// When a character fails after others went out, the error says how far the
// typing got, so nobody retypes what already landed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

// Types each character with `type_one`, pausing `delay` after every one, the
// last included (the pause is cut short by the action's deadline or cancel).
// A failure on the first character is returned unchanged; a later one as
// "type_text stopped after {n} of {total} characters: {error}", with a
// closing "nothing was typed" of the error dropped (it speaks of that one
// character only), as input that may have landed.
Result<Done> type_text_paced(const std::string& text, std::chrono::nanoseconds delay,
                             const std::function<Result<Done>(const std::string&)>& type_one);

}  // namespace kiv::platform::focus
