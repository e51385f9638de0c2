#include "kiv/core/pipeline/tool_utilities.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace kiv::core {

std::optional<std::string> format_unix_seconds(std::int64_t secs) {
  if (secs < -377705116800LL || secs >= 253402300800LL) return std::nullopt;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  if (y < 0) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  return std::string(buf);
}

bool matches_filter_text(std::string_view filter, std::string_view value) {
  auto f = text::trim(filter);
  if (f.empty()) return true;
  return text::contains(text::unicode_lower(value), text::unicode_lower(f));
}

}  // namespace kiv::core
