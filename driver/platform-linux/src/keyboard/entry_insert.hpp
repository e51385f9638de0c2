// Text into a text field of a target window through the accessibility
// layer, without key events: the window's focused editable element, else
// the editable element a full walk of the window points at (its focused
// one; guessing only when the walk saw the whole window: the first editable
// element in web content, else the only editable one). Every write is the
// caret insert of insert_element_text, which refuses read-only fields.
//
// Where no element takes the text, a GTK 3 entry that offers no EditableText
// can still be guessed from its role and screen position: the guess is
// returned (the point to click, in window coordinates) but never acted on
// here; entry_guess.hpp clicks and types it through the session's own master
// devices, never through the person's pointer or keyboard.
//
// Blocking; the whole operation runs under one budget and is abandoned
// 500 ms after it (answering "not inserted").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/connection.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::keyboard {

struct EntryGuess {
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0;  // window-local centre of the entry
  std::string role;
  // The guessed element, for reading the text back.
  std::optional<atspi::AtspiObjectRef> element;
};

struct TextInsertion {
  bool inserted = false;
  std::optional<EntryGuess> guess;
};

// Errors are the accessibility layer's; input_may_have_landed when an insert
// was sent and its answer failed (the text may be in the field).
Result<TextInsertion> insert_text_fallback(std::uint32_t pid, std::uint64_t window, const std::string& text,
                                           std::chrono::milliseconds budget);

// Nodes whose role contains "entry" or "text" as stored (case-sensitive).
std::size_t count_entry_text_roles(const std::vector<std::string>& roles);

// Whether a role names an entry or a text (ASCII-lowercased first).
// The guess also skips elements that report themselves disabled or hidden:
// a click there gives no field the keyboard focus.
bool is_entry_or_text_role(const std::string& role);

// The centre of extents, halves rounded down, negative sizes counting as 0.
std::pair<std::int32_t, std::int32_t> extents_centre(std::int32_t x, std::int32_t y, std::int32_t width,
                                                     std::int32_t height);

}  // namespace kiv::platform::keyboard
