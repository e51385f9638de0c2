// Small formatting helpers that tools of several subsystems share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/browser/refusal.hpp"

namespace kiv::core {

// RFC 3339 UTC ("1970-01-01T00:00:00Z") for the years 0 to 9999; none
// outside them.
std::optional<std::string> format_unix_seconds(std::int64_t seconds);

// Whether `value` contains the trimmed filter, ignoring case; an empty
// filter matches everything.
bool matches_filter_text(std::string_view filter, std::string_view value);

}  // namespace kiv::core
