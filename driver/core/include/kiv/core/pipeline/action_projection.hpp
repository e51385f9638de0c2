// The two conversions between an acting tool's ExecutionRecord and the
// public ActionResult, and the publication of an action's result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/action_result.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// The parts effect, route, delivery, evidence, escalation, committed and
// error; the rest stays absent.
Expected<contract::ActionResult, ActionResultViolation> action_result_from_execution(const ExecutionRecord& record);

// A record read back from a tool's ActionResult-shaped output (an empty
// object when it gave none), for recording and history.
std::optional<ExecutionRecord> derive_execution_record(std::string_view tool, const Json& args, const Json& output);

// Makes the projected ActionResult the result's structured content and words
// its check-marked lines after the effect reached. Nothing, or why the
// result cannot be published.
std::optional<std::string> publish_action_result(ToolResult& result);

// The delivery a call asks for: foreground, background or (scope "desktop")
// not_applicable.
RequestedDelivery requested_delivery_mode(const Json& args);

}  // namespace kiv::core
