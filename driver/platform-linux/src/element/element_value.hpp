// Writing a value into one element of another application without input:
// its text through EditableText, or its number through Value. GTK answers
// "true" to writes it ignores (a read-only entry keeps its text, a spin
// button clamps 99 to its maximum), so a write counts only when the element
// is editable and the value reads back as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "atspi/native/connection.hpp"
#include "atspi/native/deadline.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::element {

using atspi::AtspiObjectRef;

// Operation limits of the two routes.
inline constexpr auto kCachedWriteLimit = std::chrono::seconds(3);
inline constexpr auto kIndexWriteLimit = std::chrono::seconds(6);

// The element's text or value after a write, for the outcome.
struct WriteOutcome {
  std::string read_back;
};

// Writes into the cached element; its errors are the revalidation's, or
// plain errors: "no_value_route: ...", "not_editable: ...",
// "value_not_applied: ...", "set_value (cached element) timed out".
Result<WriteOutcome> set_value_cached_element(const AtspiObjectRef& element, const std::string& value,
                                              atspi::Clock::duration limit = kCachedWriteLimit);

// Writes into the element `index` of a fresh walk of the process (its
// actionable shown elements, counted from 0), after checking that it still
// has the recorded role and name.
struct RecordedElement {
  std::string role;
  std::string name;
};
// Whether a re-walked element is still the recorded one: the same role, and
// the same name unless the element has none of its own (the snapshot then
// showed it under a label derived from its neighbours, so the role must do).
bool matches_recorded(const std::string& role, const std::string& name, const RecordedElement& recorded);

Result<WriteOutcome> set_value_by_index(std::int32_t pid, std::uint64_t index, const std::string& value,
                                        const std::optional<RecordedElement>& recorded,
                                        atspi::Clock::duration limit = kIndexWriteLimit);

// Whether a value text reads as a number (the usual decimal grammar, inf,
// infinity, nan; no blanks).
std::optional<double> parse_number(const std::string& text);
// Whether a numeric read-back matches the written number.
bool same_number(double written, double read);

// Plain yes/no checks of a cached element; none when its states cannot be
// read.
Result<std::optional<bool>> element_enabled(const AtspiObjectRef& element);
Result<std::optional<bool>> element_editable(const AtspiObjectRef& element);
// Whether the element holds the keyboard focus and takes text (FOCUSED and
// EDITABLE both set).
Result<std::optional<bool>> element_focused_and_editable(const AtspiObjectRef& element);
Result<bool> element_showing(const AtspiObjectRef& element);

}  // namespace kiv::platform::element
