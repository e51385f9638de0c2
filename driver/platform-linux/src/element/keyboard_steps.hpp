// The element step of the compositor key and text routes: once the guarded
// run has made the target window the focused one, the named element is
// given the keyboard focus (proven by its FOCUSED state) and only then does
// the input go out. A refused lock check or an element that does not end up
// focused sends nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "element/element_focus.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::element {

// A key list (names, modifiers first) or a text to type.
using InputPayload = std::variant<std::vector<std::string>, std::string>;

struct StepTarget {
  std::uint32_t pid = 0;
  std::uint64_t window = 0;  // the compositor's window id
  std::optional<FocusTarget> element;
  // The element's row in the snapshot that named it, when the element has
  // no walk index: the refusal names it.
  std::optional<std::uint64_t> row;
};

// The element's focus step: nothing to do without an element; else an
// error, or "AT-SPI Component.GrabFocus returned false for element {}".
Result<Done> focus_step(const StepTarget& target);

// Success carries the back end that delivered (255: none reported).
Result<std::uint8_t> focus_element_then_send_input(const InputPayload& payload, const StepTarget& target);
Result<std::uint8_t> guarded_focus_then_send_input(const InputPayload& payload, const StepTarget& target);

// niri: the text in one call, or one character at a time with a `delay_ms` pause after each
// ("type_text stopped after {} of {} characters: {}" when a character fails).
Result<std::uint8_t> focus_element_then_niri_type(const std::string& text, std::uint64_t delay_ms,
                                                  const StepTarget& target);
Result<std::uint8_t> guarded_focus_then_niri_type(const std::string& text, std::uint64_t delay_ms,
                                                  const StepTarget& target);

// The keyboard back ends' typing; on niri only while niri's keyboard focus is
// on `window` (elsewhere the compositor run has confirmed the target).
Result<Done> niri_type_text(const std::string& text, std::uint64_t window);
Result<Done> niri_type_text_paced(const std::string& text, std::uint64_t window, std::uint64_t delay_ms);

// UTF-8 text split into characters.
std::vector<std::string> split_characters(const std::string& text);

}  // namespace kiv::platform::element
