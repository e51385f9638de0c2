#include "kiv/core/pipeline/tool_list.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/contract/output_contracts.hpp"
#include "kiv/core/pipeline/authorization_inputs.hpp"
#include "kiv/core/pipeline/policy_decisions.hpp"
#include "kiv/core/pipeline/risk.hpp"

namespace kiv::core {

const std::vector<ToolDeprecation>& tool_deprecations() {
  static const std::vector<ToolDeprecation> rows = {
      {"replay_trajectory",
       "call the recorded steps yourself with run_steps (replay clicks blindly from old coordinates; keep "
       "start_recording for recording)"},
      {"install_ffmpeg",
       "install ffmpeg with the system's package manager (brew install ffmpeg, winget install ffmpeg, or apt install "
       "ffmpeg / dnf install ffmpeg / pacman -S ffmpeg)"},
      {"get_accessibility_tree",
       "list_windows and list_apps for what is open, and get_window_state for one window's accessibility tree"},
  };
  return rows;
}

namespace {
const ToolDeprecation* find_deprecation(std::string_view tool) {
  for (const auto& row : tool_deprecations())
    if (row.tool == tool) return &row;
  return nullptr;
}

std::optional<std::string_view> guide_footer(std::string_view t) {
  if (t == "drag") return "Limits and fallbacks: `get_guide({topic:\"drag\"})`.";
  if (t == "click" || t == "type_text" || t == "press_key")
    return "Several known actions: one `run_steps` (`get_guide({topic:\"batching\"})`).";
  if (t == "run_steps" || t == "run_script") return "Batching rules: `get_guide({topic:\"batching\"})`.";
  if (t == "invoke_menu") return "Menu paths and refusals: `get_guide({topic:\"menus\"})`.";
  if (t == "browser_prepare" || t == "get_browser_state") return "Setup and recovery: `get_guide({topic:\"browser\"})`.";
  if (t == "check_permissions") return "How to get them granted: `get_guide({topic:\"permissions\"})`.";
  return std::nullopt;
}

bool listed_by(const PolicySlot& slot, std::string_view name) {
  switch (slot.state) {
    case PolicySlot::State::not_configured: return true;
    case PolicySlot::State::load_error: return false;
    case PolicySlot::State::loaded: return tool_listed_by_policy(*slot.policy, name);
  }
  return false;
}

bool scalar_type(const Json& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || !it->is_object()) return false;
  auto t = it->find("type");
  return t != it->end() && t->is_string() && (*t == "number" || *t == "integer");
}
}  // namespace

std::optional<std::string> deprecation_note(std::string_view tool) {
  const auto* row = find_deprecation(tool);
  if (row == nullptr) return std::nullopt;
  return "Deprecated: `" + std::string(tool) + "` still works but will be removed in the first Kiv Driver release after " +
         std::string(kToolsRemovalDate) + ". Instead: " + std::string(row->replacement) + ".";
}

std::vector<std::string> tool_capability_ids(std::string_view tool) {
  if (const auto* entry = contract::lookup_output_contract(tool)) return entry->capabilities;
  return {};
}

std::optional<Json> ToolListIterator::build_tools_list_entry() {
  const auto& names = registry_.names();
  while (position_ < names.size()) {
    const std::string& name = names[position_++];
    if (!listed_by(policies_.managed(), name) || !listed_by(policies_.user(), name)) continue;
    DriverTool* tool = registry_.find(name);
    if (tool == nullptr) continue;
    const ToolDescriptor& d = tool->definition();
    Json schema = add_shared_input_properties(d.name, d.input_schema.get());

    Json capabilities = Json::array();
    for (auto& c : tool_capability_ids(d.name)) capabilities.push_back(c);
    auto dm = Json::json_pointer("/properties/delivery_mode");
    if (schema.contains(dm) && schema.at(dm).is_object() &&
        std::find(capabilities.begin(), capabilities.end(), Json("input.delivery_mode")) == capabilities.end())
      capabilities.push_back("input.delivery_mode");
    if (d.name == "scroll" && schema.is_object()) {
      auto props = schema.find("properties");
      if (props != schema.end() && props->is_object() && scalar_type(*props, "x") && scalar_type(*props, "y"))
        capabilities.push_back("input.scroll.coordinates");
    }

    std::string description = d.description;
    if (auto footer = guide_footer(d.name)) description += " " + std::string(*footer);
    const ToolDeprecation* deprecation = find_deprecation(d.name);
    if (deprecation)
      description = "DEPRECATED, removed in the first release after " + std::string(kToolsRemovalDate) +
                    ". Instead: " + std::string(deprecation->replacement) + ". " + description;

    RiskClass risk = tool_risk_class(d.name);
    Json entry = Json::object();
    entry["name"] = d.name;
    entry["description"] = std::move(description);
    entry["inputSchema"] = std::move(schema);
    Json annotations = Json::object();
    annotations["readOnlyHint"] = d.read_only;
    annotations["destructiveHint"] = d.destructive;
    annotations["idempotentHint"] = d.idempotent;
    annotations["openWorldHint"] = d.open_world;
    entry["annotations"] = std::move(annotations);
    entry["capabilities"] = std::move(capabilities);
    Json r = Json::object();
    r["class"] = risk_class_value(risk.tier);
    r["enforcement"] = enforcement_state_word(risk.enforcement);
    r["operation_sensitive"] = risk.operation_sensitive;
    r["version"] = "1";
    entry["risk"] = std::move(r);
    if (deprecation) {
      Json dep = Json::object();
      dep["removal_after"] = kToolsRemovalDay;
      dep["replacement"] = deprecation->replacement;
      entry["deprecated"] = std::move(dep);
    }
    if (auto output = contract::output_schema_for_tool(d.name)) entry["outputSchema"] = std::move(*output);
    return entry;
  }
  return std::nullopt;
}

Json tools_list(const ToolRegistry& registry, ToolPolicies& policies) {
  Json tools = Json::array();
  ToolListIterator it(registry, policies);
  while (auto entry = it.build_tools_list_entry()) tools.push_back(std::move(*entry));
  return tools;
}

}  // namespace kiv::core
