#include "kiv/core/browser/refusal.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

namespace {
constexpr std::array<std::string_view, 17> kWireNames = {
    "browser_route_unavailable",       "browser_requires_setup",  "browser_binding_ambiguous",
    "browser_binding_stale",           "browser_wrong_target_refused", "browser_tab_required",
    "browser_tab_not_found",           "browser_ref_stale",       "browser_input_trust_unavailable",
    "browser_endpoint_owner_mismatch", "browser_consent_required", "browser_consent_revoked",
    "browser_reconnect_exhausted",     "browser_input_incomplete", "browser_action_unavailable",
    "browser_origin_outside_scope",    "background_unavailable",
};
}  // namespace

std::string_view browser_refusal_wire_name(BrowserRefusalCode code) {
  return kWireNames.at(static_cast<std::size_t>(code));
}

BrowserRefusal with_refusal_detail(BrowserRefusal refusal, const Json& detail) {
  refusal.detail = AnyJson(detail);
  return refusal;
}

Json browser_refusal_json(const BrowserRefusal& refusal) {
  Json out = Json::object();
  out["code"] = std::string(browser_refusal_wire_name(refusal.code));
  out["message"] = refusal.message;
  if (refusal.detail) out["detail"] = refusal.detail->get();
  return out;
}

ToolResult browser_refusal_result(const BrowserRefusal& refusal) {
  ToolResult result;
  std::string text = "refused (";
  text += browser_refusal_wire_name(refusal.code);
  text += "): ";
  text += refusal.message;
  result.content.push_back(ToolContent::text_item(std::move(text)));
  Json structured = Json::object();
  structured["status"] = "refused";
  structured["refusal"] = browser_refusal_json(refusal);
  result.set_structured(std::move(structured));
  return result;
}

}  // namespace kiv::core
