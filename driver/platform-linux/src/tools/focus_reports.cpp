#include "tools/focus_reports.hpp"

#include <nlohmann/json.hpp>

#include "actions/focus_evidence.hpp"
#include "proc/text.hpp"

namespace kiv::platform::tools {

core::ToolResult with_focused_cell(core::ToolResult result,
                                   const std::optional<std::pair<std::string, std::string>>& focus_holder) {
  if (result.error() || !focus_holder) return result;
  const auto& [role, name] = *focus_holder;
  if (proc::ascii_lower(role).find("cell") == std::string::npos) return result;
  if (proc::trim(name).empty()) return result;
  result.content.push_back(core::ToolContent::text_item("focus: cell " + name));
  Json s = result.structured_json() ? *result.structured_json() : Json::object();
  s["focused_cell"] = name;
  actions::attach_evidence(
      s, actions::evidence_item("native_api_result",
                                "the accessible holding the focus after the press is " + role + " \"" + name + "\""));
  result.set_structured(std::move(s));
  return result;
}

}  // namespace kiv::platform::tools
