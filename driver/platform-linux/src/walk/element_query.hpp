// The element query over a snapshot: alternatives separated by '|' cut the
// snapshot text down to the matching rows and the rows above them. Also the
// one-row snapshot of a window read from X11 alone, for when no tree could
// be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "walk/snapshot_types.hpp"

namespace kiv::platform::walk {

// The query lower-cased and split at '|' into trimmed, non-empty parts; the
// whole lower-cased query when no part is left.
std::vector<std::string> query_alternatives(std::string_view query);
// True when a line of `text` (lower-cased) contains one of the alternatives.
bool any_line_contains_any(const std::vector<std::string>& alternatives, std::string_view text);
// The lines of a text: split at line feeds (a carriage return before one
// belongs to the line end); a final line feed starts no line.
std::vector<std::string_view> text_lines(std::string_view text);

WindowSnapshot apply_element_query(WalkOutput walk, const std::optional<std::string>& query,
                                   std::optional<std::uint64_t> max_elements);

// The window's own row: "- [0] window \"title\" [actions=[activate]]".
WindowSnapshot window_row_snapshot(std::uint64_t window_id, const std::optional<std::string>& query);
// The same query over indented text lines.
std::string filter_text_by_query(std::string_view text, const std::vector<std::string>& alternatives);
// The window row with its title and class given (for tests and callers that read them).
WindowSnapshot window_row_from(std::uint64_t window_id, const std::string& title, const std::string& window_class,
                               const std::optional<std::string>& query);

}  // namespace kiv::platform::walk
