// Giving one element of another application the keyboard focus through
// Component.GrabFocus, proven by reading its FOCUSED state back. GrabFocus
// activates the element's window on GTK 3, so it takes the person's focus:
// callers on a background route must restore it (and say so), or run this
// only inside the guarded foreground run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "element/element_value.hpp"

namespace kiv::platform::element {

struct FocusTarget {
  std::optional<AtspiObjectRef> address;
  std::optional<std::uint64_t> index;  // actionable shown element of a fresh process walk
  std::optional<RecordedElement> recorded;  // what the index named when it was read
};

// True when the element reports FOCUSED within 500 ms of the grab; false when
// the toolkit declined it or never showed the focus.
Result<bool> focus_element(std::int32_t pid, const FocusTarget& target);

// Whether the process has GTK 3 or 4 mapped (its /proc maps name
// "libgtk-3.so" or "libgtk-4.so"); false when the maps cannot be read.
bool process_uses_gtk(std::int32_t pid);

}  // namespace kiv::platform::element
