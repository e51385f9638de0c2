// Small helpers around an action's execution record and its input mode: the
// contract check applied before a record leaves a tool, the evidence that
// counts, the record of a browser click that opened a page dialog, the
// "delivery_mode" word and the one-line description of an action target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/execution_record.hpp"

namespace kiv::core {

// The record unchanged when it keeps the contract, else the broken rule.
std::variant<ExecutionRecord, ActionResultViolation> validated_action_result(ExecutionRecord record);
ExecutionRecord with_action_evidence(ExecutionRecord record, EvidenceItem item);
// The entries that are evidence of an effect; none (never empty) when there
// is no such entry.
std::optional<std::vector<EvidenceItem>> collect_action_evidence(const std::vector<EvidenceItem>& evidence);

// A browser click whose page handler opened a JavaScript dialog: delivered,
// effect unverifiable, pointing the agent at browser_dialog.
ExecutionRecord dialog_blocked_record(RequestedDelivery requested, DeliveryPath path,
                                      contract::ActionDeliveryMode delivered);

enum class DeliveryModeChoice : std::uint8_t { unspecified, background, foreground };
// "background" or "foreground" in any ASCII case, nothing else (no trimming).
DeliveryModeChoice parse_delivery_mode(std::optional<std::string_view> word);
DeliveryModeChoice delivery_mode_arg(const Json& args);

struct ActionTargetSummary {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::optional<std::string> app;
  std::optional<std::string> window_title;
};
// `app "X", window "T", pid 1, window_id 2`, or "no window".
std::string describe_action_target(const ActionTargetSummary& target);

}  // namespace kiv::core
