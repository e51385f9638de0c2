#include "kiv/core/pipeline/health_check.hpp"

namespace kiv::core {

std::string_view health_status_symbol(HealthStatus status) {
  switch (status) {
    case HealthStatus::passing: return "\xE2\x9C\x85";
    case HealthStatus::failing: return "\xE2\x9D\x8C";
    case HealthStatus::skipped: return "\xE2\x8F\xAD";
  }
  return "";
}

bool HealthDetails::empty() const {
  return !bundle_identifier && !configured_bundle_identifier && !executable_path && !identity_source &&
         !parent_process_id && !os_version && !architecture && !display_count && !error_detail;
}

HealthCheck binary_version_check() { return {"binary_version", "kiv-driver 0.73.1", std::nullopt, std::nullopt, HealthStatus::passing}; }

HealthCheck session_active_check() {
  return {"session_active", "MCP session is active.", std::nullopt, std::nullopt, HealthStatus::passing};
}

HealthCheck attach_check_details(HealthCheck check, HealthDetails details) {
  if (details.empty()) return check;
  check.details = std::move(details);
  return check;
}

}  // namespace kiv::core
