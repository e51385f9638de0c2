// Reading JSON text the way the SDK's records expect: one value, white space
// around it, at most 127 nested arrays and objects, and errors described
// with the line and column where reading stopped. Also the duplicate-member
// check of the records that refuse a member given twice (the JSON value
// itself keeps only the last one).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::sdk {

struct JsonTextError {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;
  // "{description} at line {line} column {column}"
  std::string text() const;
};

Expected<Json, JsonTextError> parse_json_text(std::string_view text, std::size_t max_depth = 127);

// The first member name that the top-level object of `text` gives twice, or
// none (also for text that is not an object or not valid JSON).
std::optional<std::string> first_duplicate_member(std::string_view text);

// Reads a top-level record: parse errors as their text, a duplicated member
// as "duplicate field `{}`".
Expected<Json, std::string> parse_record_text(std::string_view text);

}  // namespace kiv::sdk
