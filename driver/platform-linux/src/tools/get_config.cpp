// get_config: the driver's current configuration in one read-only call.
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/fast_path.hpp"
#include "kiv/core/service/build_info.hpp"
#include "tools/config_file.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

const ToolDescriptor& get_config_definition() {
  static const ToolDescriptor d = [] {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["additionalProperties"] = false;
    return make_descriptor("get_config", "Return current kiv-driver-rs configuration.", std::move(schema),
                           Hints{true, false, true, false});
  }();
  return d;
}

class GetConfigTool final : public core::DriverTool {
 public:
  explicit GetConfigTool(std::shared_ptr<core::CaptureSettings> settings) : settings_(std::move(settings)) {}
  const ToolDescriptor& definition() const override { return get_config_definition(); }

  Task<ToolResult> call(const Json&, const core::CallContext&) override {
    std::shared_lock lock(settings_->mu);
    Json s = Json::object();
    s["version"] = std::string(core::kDriverVersion);
    s["source_sha"] = nullptr;
    s["platform"] = "linux";
    s["capture_mode"] = settings_->capture_mode;
    s["max_image_dimension"] = settings_->max_image_dimension;
    const auto path = driver_config_file_path();
    const CursorConfig cursor = read_cursor_config(path ? load_config_document(*path) : Json::object());
    Json c = Json::object();
    c["float"] = cursor.float_on;
    c["rotate"] = cursor.rotate;
    c["halo"] = cursor.halo_on;
    c["motion"] = cursor.motion.get();
    c["badges"] = cursor.badges;
    s["cursor"] = std::move(c);
    s["get_window_state"] = driver_config_json();
    s["fast_path"] = std::string(core::fast_path_wire_name(core::fast_path_mode()));
    co_return core::with_structured_content(core::text_result("kiv-driver-rs configuration"), s);
  }

 private:
  std::shared_ptr<core::CaptureSettings> settings_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_get_config_tool(const ToolContext& context) {
  auto settings = context && context->settings ? context->settings : std::make_shared<core::CaptureSettings>();
  return std::make_shared<GetConfigTool>(std::move(settings));
}

}  // namespace kiv::platform::tools
