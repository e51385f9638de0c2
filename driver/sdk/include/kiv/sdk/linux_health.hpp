// The Linux health checks behind health_report: nine named checks that say
// what this desktop session allows (the X server, the accessibility bus,
// screen capture, the native Wayland back end) and, when something is
// missing, what to do. Stateless; checks bound their own waits.
#pragma once

#include <memory>

#include "kiv/core/service/health_report.hpp"

namespace kiv::sdk {

class LinuxHealthPlatform final : public core::HealthPlatform {
 public:
  std::string_view platform_name() const override { return "linux"; }
  std::vector<std::string_view> check_names() const override;
  core::Task<core::HealthCheck> run_check(std::string_view name) const override;
};

std::shared_ptr<const core::HealthPlatform> linux_health_platform();

// The check's work without the asynchronous shell (blocking, bounded).
core::HealthCheck run_linux_health_check(std::string_view name);

}  // namespace kiv::sdk
