// The query text of element searches: alternatives separated by "|", each
// matched, in Unicode lower case, against the lines of an element's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::core {

// The full lower-case form of a text, with a capital sigma at the end of a
// word becoming the final small sigma.
std::string full_lower(std::string_view text);

// The lowered, trimmed, non-empty alternatives; when none remains, the whole
// lowered query as the one entry.
std::vector<std::string> query_alternatives(std::string_view query);

// Whether one line of `text` (split at "\n", a "\r" before it dropped)
// contains one of the needles after lowering.
bool any_line_contains_any(const std::vector<std::string>& needles, std::string_view text);

}  // namespace kiv::core
