// The Linux platform of the driver core: the tools of the Linux platform
// layer and the services the core asks the platform for (health checks,
// clipboard, zoom cropper, per-session input release).
//
// Built once per runtime by the driver runtime's start-up (through the SDK's
// platform hooks); the core's assembly then asks it for each tool by name.
#pragma once

#include <memory>

namespace kiv::core {
class DriverPlatform;
class HealthPlatform;
}  // namespace kiv::core

namespace kiv::platform {

// `health` is the probe health_report is built with.
std::shared_ptr<core::DriverPlatform> make_linux_driver_platform(std::shared_ptr<const core::HealthPlatform> health);

}  // namespace kiv::platform
