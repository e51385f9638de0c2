// Text into one element of another application through EditableText,
// without the keyboard: inserted at the element's caret; refused, the
// element gets the focus once and a second write. GTK answers "true" to
// writes it ignores, so a write counts only when the element is editable
// and its text reads back holding what was written; and a refused insert
// never turns into a replacement of text the person already has there.
#pragma once

#include <cstdint>
#include <functional>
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

// How an answered write is judged. read_back: the element's text must hold
// what was written. answer_only: for an application whose accessibility
// layer echoes writes its renderer may never see (a read-back proves
// nothing there), the write call's answer alone, and no read is sent
// after it; the caller reports such a write as sent, not as confirmed.
enum class WriteCheck { read_back, answer_only };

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
                                         std::int32_t length, WriteCheck check = WriteCheck::read_back);

// The element's interfaces, the length, a write; not written: a focus step
// (Component.GrabFocus) and one more write. A read-only element (no EDITABLE
// state) is not written and gets no call. Under the caller's deadline.
// GrabFocus activates the window on GTK 3: `focus_taken` is set when the
// focus step ran, so that the caller gives the person's focus back.
Result<InsertResult> insert_into_editable(const atspi::AtspiConnection& c, const atspi::AccessibleProxy& element,
                                          const std::string& text, bool has_component, bool* focus_taken = nullptr);
Result<InsertResult> insert_into_walked_node(const atspi::AtspiConnection& c, const walk::SnapshotNode& node,
                                             const std::string& text, bool* focus_taken = nullptr);

// Whether a refused write may be followed by the focus step. none: where
// the person's focus could not be given back after it (native Wayland in
// the background), a refused write stays not written.
enum class FocusStep { allowed, none };

// Types into one element of an earlier snapshot: by its stored address,
// then (unless the text may have arrived) by its index in a fresh walk of
// the process, proven by its recorded role and name. Blocking. On X11 the
// person's focus is read before a focus step and given back after it.
Result<Done> type_into_editable(std::int32_t pid, const FocusTarget& target, const std::string& text,
                                WriteCheck check = WriteCheck::read_back, FocusStep focus_step = FocusStep::allowed);

// What a write into a named text element needs to know of it, asked of the
// application in one exchange (the calls sent together): the role (the
// element is still there), its states (the enabled and editable checks),
// its interfaces, the length of its text and its caret, and for text that
// is not ASCII the toolkit (the insert's length unit). The checks and the
// first write take this answer instead of asking each for itself.
struct TextElementFacts {
  AtspiObjectRef ref;
  atspi::AccessibleProxy accessible;
  std::string role;
  std::optional<atspi::StateSet> states;          // none: unreadable
  std::optional<atspi::InterfaceSet> interfaces;  // none: unreadable
  std::optional<std::int32_t> characters;         // none: no Text, or unreadable
  std::int32_t caret = 0;                         // where an insert goes (0 when unreadable)
  std::optional<std::string> toolkit;             // asked only for text that is not ASCII
  // Unknown states count as neither disabled nor read-only.
  bool disabled() const;
  bool read_only() const;
};
// Errors as the revalidation of a cached element: gone (cached_element_gone),
// no answer in time, no connection. `meanwhile` runs once the questions are
// out, while the application answers them (work of the caller's own that
// needs no answer: reads of /proc).
Result<TextElementFacts> read_text_element_facts(const AtspiObjectRef& element, const std::string& text,
                                                 const std::function<void()>& meanwhile = {});

// The element's text as the write read it back, right after the write.
struct WrittenText {
  std::int32_t characters = 0;
  std::string text;  // the first 64 Ki characters
};
// type_into_editable whose first write into `target.address` uses `facts`
// (asked just before) and hands out what it read back in `read_back`; the
// focus step and the index route, when they run, go the general way and
// leave `read_back` empty.
Result<Done> type_into_editable(std::int32_t pid, const FocusTarget& target, const std::string& text,
                                const TextElementFacts& facts, std::optional<WrittenText>* read_back,
                                WriteCheck check = WriteCheck::read_back, FocusStep focus_step = FocusStep::allowed);

// The text a read of the element gives (its first 4096 characters, a
// terminal's last 4096), cut from the write's read-back; none when the
// element is read another way (it has a Value) or the read-back does not
// hold that part.
std::optional<std::string> text_read_from_write(const TextElementFacts& facts, const WrittenText& written);

}  // namespace kiv::platform::element
