// Text into one element of another application through EditableText,
// without the keyboard: inserted at the element's caret; refused, the
// element gets the focus once and a second write. GTK answers "true" to
// writes it ignores, so a write counts only when the element is editable
// and its text reads back holding what was written; and a refused insert
// never turns into a replacement of text the person already has there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "atspi/native/bounded.hpp"
#include "element/element_focus.hpp"
#include "kiv/platform/error.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::element {

// Written (read back), not written (refused, or nothing sent), or
// unconfirmed: the write was answered but the text does not read back, so
// whether it landed is unknown and no second write may follow. Errors of
// the write calls are input_may_have_landed.
enum class InsertResult { written, not_written, unconfirmed };

// The InsertText length of `text` for the application on `bus_name`: bytes
// for ASCII text, UTF-16 units for Qt, bytes for other toolkits; none when
// the text is not ASCII and the toolkit cannot be read.
std::optional<std::int32_t> insert_text_length(const atspi::AtspiConnection& c, const std::string& bus_name,
                                               const std::string& text);
// UTF-16 code units of UTF-8 text.
std::int32_t utf16_length(const std::string& text);

// One write attempt, under the caller's operation deadline: InsertText at
// the caret; refused, SetTextContents only while the element is empty. An
// answered write counts only when the read-back holds the text.
Result<InsertResult> write_editable_text(const atspi::InterfaceProxies& proxies, const std::string& text,
                                         std::int32_t length);

// The element's interfaces, the length, a write; not written: a focus step
// (Component.GrabFocus) and one more write. A read-only element (no EDITABLE
// state) is not written and gets no call. Under the caller's deadline.
// GrabFocus activates the window on GTK 3: `focus_taken` is set when the
// focus step ran, so that the caller gives the person's focus back.
Result<InsertResult> insert_into_editable(const atspi::AtspiConnection& c, const atspi::AccessibleProxy& element,
                                          const std::string& text, bool has_component, bool* focus_taken = nullptr);
Result<InsertResult> insert_into_walked_node(const atspi::AtspiConnection& c, const walk::SnapshotNode& node,
                                             const std::string& text, bool* focus_taken = nullptr);

// Types into one element of an earlier snapshot: by its stored address,
// then (unless the text may have arrived) by its index in a fresh walk of
// the process, proven by its recorded role and name. Blocking. On X11 the
// person's focus is given back when a focus step took it.
Result<Done> type_into_editable(std::int32_t pid, const FocusTarget& target, const std::string& text);

}  // namespace kiv::platform::element
