#include "actions/route_outcome.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "actions/outcome_json.hpp"
#include "kiv/core/pipeline/action_projection.hpp"
#include "kiv/core/pipeline/execution_record.hpp"

namespace kiv::platform::actions {
namespace {

constexpr std::string_view kDispatched = "Dispatched exact-target Hyprland input; application effect is unverifiable.";
constexpr std::string_view kAdmissionNote = "Admitted by the user's hyprland-apps.txt, not qualified by Kiv.";
constexpr std::string_view kClientHint =
    "This app does not take background pointer or key input on Hyprland's agent seats. Use element_token "
    "(accessibility actions), the browser tools for a browser page, or delivery_mode:\"foreground\".";

struct Words {
  std::string refusal;
  std::string route;
  core::DeliveryPath transport;
  core::RequestedDelivery requested;
  contract::ActionDeliveryMode mode;
};

Words words(bool foreground) {
  if (foreground)
    return {"foreground_unavailable", "global_input", core::DeliveryPath::linux_hyprland_foreground_input,
            core::RequestedDelivery::foreground, contract::ActionDeliveryMode::foreground};
  return {"background_unavailable", "synthetic_events", core::DeliveryPath::linux_hyprland_isolated_input,
          core::RequestedDelivery::background, contract::ActionDeliveryMode::background};
}

std::optional<std::string> string_member(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// delivery.delivered_count when it is an integer from `low` to 2^32 - 1.
std::optional<std::uint32_t> delivered_count(const Json& reply, std::uint64_t low) {
  auto d = reply.find("delivery");
  if (d == reply.end() || !d->is_object()) return std::nullopt;
  auto n = d->find("delivered_count");
  if (n == d->end() || !n->is_number_integer()) return std::nullopt;
  if (n->is_number_unsigned()) {
    auto v = n->get<std::uint64_t>();
    if (v < low || v > 0xffffffffull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  auto v = n->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(low) || v > 0xffffffffll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

core::ToolResult attach(std::string text, std::shared_ptr<core::ExecutionRecord> record,
                        std::optional<Json> structured, bool error, std::string_view fault) {
  core::ToolResult result;
  if (core::action_result_violation(*record)) {
    // Never reached with the records built here.
    return core::error_result_from_string("internal error: " + std::string(fault));
  }
  result.content.push_back(core::ToolContent::text_item(std::move(text)));
  result.execution = std::move(record);
  if (structured) result.set_structured(std::move(*structured));
  if (error) result.is_error = true;
  return result;
}

core::ToolResult refused_reply(Json reply, bool foreground) {
  const Words w = words(foreground);
  const std::string code = string_member(reply, "code").value_or("protocol_error");
  const std::string detail = string_member(reply, "detail").value_or("input refused");
  const std::string new_code = code == "stale_geometry" ? "stale_observation" : w.refusal;
  if (!foreground && code.rfind("client_", 0) == 0) reply["hint"] = std::string(kClientHint);
  reply["reason"] = code;
  reply["code"] = new_code;
  reply["route"] = w.route;
  reply["verified"] = false;
  auto record = std::make_shared<core::ExecutionRecord>();
  record->requested_delivery = w.requested;
  record->path = w.transport;
  record->note = detail;
  auto count = delivered_count(reply, 1);
  if (count && string_member(reply, "effect") == "partial") {
    record->effect = contract::ActionEffect::partial;
    record->delivered_count = *count;
    record->delivery_mode = w.mode;
  } else {
    reply["effect"] = "refused";
    // The last member moves into the removed member's place.
    kiv::swap_remove(reply, "delivery");
    record->effect = contract::ActionEffect::refused;
  }
  return attach(new_code + " (" + code + "): " + detail, std::move(record), std::move(reply), true,
                "isolated input outcome is valid");
}

core::ToolResult unknown_delivery(const lane::RouteError& error, bool foreground) {
  const Words w = words(foreground);
  const std::uint32_t n = error.kind == lane::RouteError::Kind::dispatch_unknown ? error.acknowledged_phases : 0;
  const std::string text = error.text();
  auto record = std::make_shared<core::ExecutionRecord>();
  record->requested_delivery = w.requested;
  record->path = w.transport;
  record->note = text;
  record->delivery_mode = contract::ActionDeliveryMode::unknown;
  if (n > 0) {
    record->effect = contract::ActionEffect::partial;
    record->delivered_count = n;
  } else {
    record->effect = contract::ActionEffect::unverifiable;
  }
  Json structured = Json::object();
  if (auto projected = core::action_result_from_execution(*record)) {
    if (auto json = action_result_to_json(*projected)) structured = std::move(*json);
  }
  structured["ok"] = false;
  structured["code"] = w.refusal;
  structured["reason"] = "transport_or_protocol_error";
  structured["detail"] = text;
  return attach(w.refusal + ": " + text, std::move(record), std::move(structured), true,
                "unknown delivery preserves acknowledged progress");
}

}  // namespace

core::ToolResult action_outcome_from_route_reply(const lane::LaneResult<Json>& answer, bool foreground) {
  if (!answer) {
    const auto& e = answer.error();
    if (e.kind == lane::RouteError::Kind::lane_busy)
      return refused_reply(Json{{"ok", false}, {"code", "lane_busy"}, {"detail", e.text()}}, foreground);
    if (e.kind == lane::RouteError::Kind::action_cancelled)
      return refused_reply(Json{{"ok", false}, {"code", "cancelled"}, {"detail", e.text()}}, foreground);
    return unknown_delivery(e, foreground);
  }
  const Json& reply = *answer;
  const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
  if (ok) {
    const Words w = words(foreground);
    auto record = std::make_shared<core::ExecutionRecord>();
    record->effect = contract::ActionEffect::unverifiable;
    record->requested_delivery = w.requested;
    record->delivery_mode = w.mode;
    record->path = w.transport;
    if (string_member(reply, "admission") == "user") {
      record->note = std::string(kAdmissionNote);
      return attach(std::string(kDispatched) + " " + std::string(kAdmissionNote), std::move(record),
                    Json{{"ok", true}, {"admission", "user"}}, false, "isolated input record is valid");
    }
    return attach(std::string(kDispatched), std::move(record), std::nullopt, false, "isolated input record is valid");
  }
  Json object = reply.is_object() ? reply : Json::object();
  if (foreground && string_member(object, "code") == "foreground_partial_unknown") {
    const std::string message =
        string_member(object, "detail").value_or("foreground acquisition may have changed focus");
    const std::uint32_t count = delivered_count(object, 0).value_or(0);
    return unknown_delivery(lane::dispatch_unknown_error(message, count), true);
  }
  return refused_reply(std::move(object), foreground);
}

core::ToolResult action_outcome_from_route_error(const lane::RouteError& error, std::uint32_t acknowledged) {
  return action_outcome_from_route_reply(kiv::unexpected(lane::dispatch_unknown_error(error.text(), acknowledged)),
                                         false);
}

core::ToolResult unsupported_operation_outcome(std::string_view detail) {
  return action_outcome_from_route_reply(
      Json{{"ok", false}, {"code", "unsupported_operation"}, {"detail", std::string(detail)}}, true);
}

}  // namespace kiv::platform::actions
