#include "kiv/core/pipeline/risk.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "kiv/core/authz/capability_classes.hpp"

namespace kiv::core {
namespace {

bool in(std::string_view s, std::initializer_list<std::string_view> xs) {
  return std::find(xs.begin(), xs.end(), s) != xs.end();
}

const std::string* str(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

RiskClass tool_risk_class(std::string_view tool) {
  ToolRiskProfile profile = tool_risk_profile(tool);
  return RiskClass{profile.operation_sensitive, static_cast<std::uint8_t>(profile.metadata_only ? 1 : 0),
                   static_cast<std::uint8_t>(profile.tier)};
}

RiskClass call_risk_class(std::string_view t, const Json& args) {
  if (in(t, {"zoom", "list_apps", "verify_state", "list_windows", "history_query", "clipboard_read", "history_status",
             "debug_window_info", "get_browser_state", "get_accessibility_tree"}))
    return {true, 0, 2};
  if (in(t, {"stop_recording", "start_recording", "browser_download", "replay_trajectory", "browser_set_input_files"}))
    return {true, 0, 3};
  if (t == "check_permissions") return {false, 1, 0};
  if (in(t, {"drag", "click", "scroll", "hotkey", "type_text", "press_key", "set_value", "mouse_drag", "right_click",
             "move_cursor", "double_click", "bring_to_front", "mouse_button_up", "type_text_chars", "set_window_frame",
             "mouse_button_down", "parallel_mouse_drag"})) {
    auto s = tool_risk_class(t);
    s.enforcement = 0;
    return s;
  }
  if (t == "page") {
    const auto* a = str(args, "action");
    return a && (*a == "query_dom" || *a == "get_text") ? RiskClass{true, 0, 2} : RiskClass{true, 1, 3};
  }
  if (t == "browser_dialog") {
    const auto* a = str(args, "action");
    return a && *a == "inspect" ? RiskClass{true, 1, 2} : RiskClass{true, 1, 3};
  }
  if (t == "browser_prepare") {
    bool existing = false;
    if (args.is_object()) {
      auto p = Json::json_pointer("/strategy/kind");
      existing = args.contains(p) && args.at(p).is_string() && args.at(p).get_ref<const std::string&>() == "existing_profile";
    }
    return existing ? RiskClass{true, 0, 2} : RiskClass{true, 0, 1};
  }
  if (t == "clipboard_write") {
    if (str(args, "image_path") || str(args, "file_path")) return {true, 0, 3};
    return {true, 0, 1};
  }
  if (t == "get_window_state" || t == "get_desktop_state") {
    const auto* f = str(args, "screenshot_out_file");
    return f && !f->empty() ? RiskClass{true, 0, 3} : RiskClass{true, 0, 2};
  }
  if (t == "install_ffmpeg" || t == "install_extension") {
    bool confirm = false;
    if (args.is_object()) {
      auto it = args.find("confirm");
      confirm = it != args.end() && it->is_boolean() && it->get<bool>();
    }
    return confirm ? RiskClass{true, 0, 3} : RiskClass{false, 1, 0};
  }
  return tool_risk_class(t);
}

std::string_view risk_class_value(std::uint8_t tier) {
  switch (tier) {
    case 0: return "r0";
    case 1: return "r1";
    case 2: return "r2";
    case 3: return "r3";
    case 4: return "r4";
    default: return "unclassified";
  }
}

std::string_view enforcement_state_word(std::uint8_t state) {
  switch (state) {
    case 0: return "active";
    case 1: return "metadata_only";
    default: return "not_exposed";
  }
}

}  // namespace kiv::core
