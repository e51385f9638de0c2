// Readers and rewrites of loosely written tool arguments, shared by argument
// normalisation, the per-call target and result post-processing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

// The canonical navigation key name for an alias ("Page Down" -> "pagedown"),
// or none when the name is not an alias.
std::optional<std::string_view> canonical_key_alias(std::string_view name);

// Pieces between '+' signs, trimmed; empty pieces skipped.
std::vector<std::string> split_key_chord(std::string_view text);
// Byte position of the first '+'.
std::optional<std::size_t> find_plus_sign(std::string_view text);
// Pieces between '+' signs, trimmed; empty pieces kept.
std::vector<std::string> split_plus_pieces(std::string_view text);
// Pieces between '>' or '→' separators, trimmed; empty pieces skipped.
std::vector<std::string> split_menu_path(std::string_view text);

// A scroll delta (`dx` or `dy`, already taken out of the arguments): absent
// or null is 0; a finite number or a text holding one is that number.
Expected<double, std::string> read_scroll_delta(const Json* value);

// Removes `scope` and sets `coordinate_frame` to "desktop".
void mark_desktop_coordinate_frame(Json& args);

// Removes every occurrence of `text` from strings and object keys, at any
// depth. Returns true when two keys of one object became equal.
bool strip_namespace_text(Json& value, std::string_view text);

// The error codes that mean "the thing is not there (yet)".
bool is_absence_error_code(std::string_view code);

// Removes every top-level key that begins with '_' from an object.
void strip_internal_arguments(Json& args);

// Sets `key` on an object: an existing key keeps its place, a new key goes
// last.
void set_member(Json& object, std::string_view key, Json value);

}  // namespace kiv::core
