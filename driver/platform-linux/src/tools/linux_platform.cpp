// The Linux driver platform: one table from tool name to the maker of the
// Linux tool of that name. The core's assembly registers the tools in its own
// order; a name missing here is simply not served.
#include "kiv/platform/linux_platform.hpp"

#include <string_view>
#include <utility>

#include "capture/zoom_capture.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::platform {
namespace {

using ToolMaker = std::shared_ptr<core::DriverTool> (*)(const std::shared_ptr<core::PlatformToolContext>&);

struct ToolEntry {
  std::string_view name;
  ToolMaker make;
};

// One line per Linux tool, in any order.
constexpr ToolEntry kTools[] = {
    {"", nullptr},
};

class LinuxDriverPlatform final : public core::DriverPlatform {
 public:
  explicit LinuxDriverPlatform(std::shared_ptr<const core::HealthPlatform> health) : health_(std::move(health)) {}

  std::shared_ptr<core::DriverTool> make_tool(std::string_view name,
                                              const std::shared_ptr<core::PlatformToolContext>& context) override {
    for (const auto& entry : kTools) {
      if (entry.make != nullptr && entry.name == name) return entry.make(context);
    }
    return nullptr;
  }

  std::shared_ptr<const core::HealthPlatform> health_platform() override { return health_; }
  std::shared_ptr<core::ZoomCropper> zoom_cropper() override { return capture::make_zoom_cropper(); }

 private:
  std::shared_ptr<const core::HealthPlatform> health_;
};

}  // namespace

std::shared_ptr<core::DriverPlatform> make_linux_driver_platform(std::shared_ptr<const core::HealthPlatform> health) {
  return std::make_shared<LinuxDriverPlatform>(std::move(health));
}

}  // namespace kiv::platform
