// Entries of the driver's health report that the pipeline supplies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::core {

enum class HealthStatus { passing, failing, skipped };
// "✅", "❌", "⏭"
std::string_view health_status_symbol(HealthStatus status);

struct HealthDetails {
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> configured_bundle_identifier;
  std::optional<std::string> executable_path;
  std::optional<std::string> identity_source;
  std::optional<std::string> parent_process_id;
  std::optional<std::string> os_version;
  std::optional<std::string> architecture;
  std::optional<std::string> display_count;
  std::optional<std::string> error_detail;
  bool empty() const;
  bool operator==(const HealthDetails&) const = default;
};

struct HealthCheck {
  std::string name;
  std::string message;
  std::optional<std::string> hint;
  std::optional<HealthDetails> details;
  HealthStatus status = HealthStatus::passing;
  bool operator==(const HealthCheck&) const = default;
};

HealthCheck binary_version_check();
HealthCheck session_active_check();
// Details that are all absent leave the check as it was.
HealthCheck attach_check_details(HealthCheck check, HealthDetails details);

}  // namespace kiv::core
