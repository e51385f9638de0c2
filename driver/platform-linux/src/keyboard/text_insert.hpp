// Text into a text element of another application through AT-SPI, without
// key events: inserted at the element's caret (as typing would), the caret
// moved past it, and the element read back. GTK answers "true" to writes it
// ignores, so a write only counts when the element is editable; whether the
// text landed is judged from the read-back, never from the answer.
//
// Blocking: call from blocking-pool work. Each operation runs under its own
// operation deadline on the accessibility connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "atspi/native/connection.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::keyboard {

using atspi::AtspiObjectRef;

// Errors: cached_element_gone when the element is no longer on the bus;
// plain "... is not editable ..." or "... interfaces unavailable ..." when
// nothing was sent; input_may_have_landed once the insert was sent and its
// answer was an error or never came.
Result<Done> insert_element_text(const AtspiObjectRef& element, const std::string& text);

// The element's whole text, none when it cannot be read.
std::optional<std::string> read_element_text(const AtspiObjectRef& element);

// The process's focused element that accepts an EditableText write, only
// when a fresh walk of the target window proves it lies in that window.
// none: no such element, or its window could not be proven; an error only
// when the accessibility bus could not be asked at all.
Result<std::optional<AtspiObjectRef>> focused_text_element_in_window(std::uint32_t pid, std::uint64_t window);

// Trimmed texts equal, or both decimal numbers within a millionth of the
// first (at least of 1).
bool values_match(const std::string& first, const std::string& second);

// Whether the read-back value holds the typed text: a non-blank text found
// in the value, or matching it as values_match does.
bool readback_confirms(const std::string& text, const std::string& value);

}  // namespace kiv::platform::keyboard
