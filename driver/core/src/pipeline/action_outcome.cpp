#include "kiv/core/pipeline/action_outcome.hpp"

#include <nlohmann/json.hpp>

namespace kiv::core {

std::variant<ExecutionRecord, ActionResultViolation> validated_action_result(ExecutionRecord record) {
  if (auto v = action_result_violation(record)) return *v;
  return record;
}

ExecutionRecord with_action_evidence(ExecutionRecord record, EvidenceItem item) {
  if (record.evidence.capacity() == 0) record.evidence.reserve(4);
  record.evidence.push_back(std::move(item));
  return record;
}

std::optional<std::vector<EvidenceItem>> collect_action_evidence(const std::vector<EvidenceItem>& evidence) {
  std::vector<EvidenceItem> out;
  for (const auto& e : evidence) {
    if (!is_strong_evidence(e.kind)) continue;
    if (out.empty()) out.reserve(4);
    out.push_back(e);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

ExecutionRecord dialog_blocked_record(RequestedDelivery requested, DeliveryPath path,
                                      contract::ActionDeliveryMode delivered) {
  ExecutionRecord r;
  r.escalation = ExecutionEscalation{
      EscalationKind::page,
      "the click opened a page-owned JavaScript dialog; resolve it with browser_dialog, then refresh page state"};
  r.requested_delivery = requested;
  r.path = path;
  r.delivery_mode = delivered;
  r.effect = contract::ActionEffect::unverifiable;
  return r;
}

DeliveryModeChoice parse_delivery_mode(std::optional<std::string_view> word) {
  if (!word || word->size() != 10) return DeliveryModeChoice::unspecified;
  auto same = [&](std::string_view expected) {
    for (std::size_t i = 0; i < 10; ++i) {
      char c = (*word)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != expected[i]) return false;
    }
    return true;
  };
  if (same("background")) return DeliveryModeChoice::background;
  if (same("foreground")) return DeliveryModeChoice::foreground;
  return DeliveryModeChoice::unspecified;
}

DeliveryModeChoice delivery_mode_arg(const Json& args) {
  if (!args.is_object()) return DeliveryModeChoice::unspecified;
  auto it = args.find("delivery_mode");
  if (it == args.end() || !it->is_string()) return DeliveryModeChoice::unspecified;
  return parse_delivery_mode(it->get_ref<const std::string&>());
}

std::string describe_action_target(const ActionTargetSummary& t) {
  std::vector<std::string> parts;
  if (t.app) parts.push_back("app \"" + *t.app + "\"");
  if (t.window_title) parts.push_back("window \"" + *t.window_title + "\"");
  if (t.pid) parts.push_back("pid " + std::to_string(*t.pid));
  if (t.window_id) parts.push_back("window_id " + std::to_string(*t.window_id));
  if (parts.empty()) return "no window";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace kiv::core
