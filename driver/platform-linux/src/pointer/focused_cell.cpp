#include "pointer/focused_cell.hpp"

#include <nlohmann/json.hpp>

#include "actions/focus_evidence.hpp"
#include "atspi/native/focused_element.hpp"

namespace kiv::platform::pointer {
namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

core::ToolResult with_focused_cell(core::ToolResult result,
                                   const std::optional<std::pair<std::string, std::string>>& focused) {
  if (result.error() || !focused) return result;
  const auto& [role, name] = *focused;
  if (ascii_lower(role).find("cell") == std::string::npos || blank(name)) return result;
  result.content.push_back(core::ToolContent::text_item("focus: cell " + name));
  Json s = result.structured_json() ? *result.structured_json() : Json::object();
  s["focused_cell"] = name;
  actions::attach_evidence(
      s, actions::evidence_item("native_api_result",
                                "the accessible holding the focus after the press is " + role + " \"" + name + "\""));
  result.set_structured(std::move(s));
  return result;
}

core::ToolResult focused_cell_evidence(core::ToolResult result, std::uint32_t pid) {
  if (result.error()) return result;
  return with_focused_cell(std::move(result), atspi::focus_after_press(pid));
}

}  // namespace kiv::platform::pointer
