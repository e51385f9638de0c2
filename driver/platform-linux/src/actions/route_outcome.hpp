// The one place where the isolated input lane's words (ok, code, detail,
// admission, delivery.delivered_count, effect) become the driver's outcome:
// text, execution record, structured content and error flag. The foreground
// flag says which path answered (the background lane or the foreground
// input path) and picks the refusal word, public route and transport.
#pragma once

#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "lane/lane_protocol.hpp"

namespace kiv::platform::actions {

core::ToolResult action_outcome_from_route_reply(const lane::LaneResult<Json>& answer, bool foreground);
// A route call that failed before a reply was read (background lane).
core::ToolResult action_outcome_from_route_error(const lane::RouteError& error, std::uint32_t acknowledged);
// An operation the foreground route cannot carry.
core::ToolResult unsupported_operation_outcome(std::string_view detail);

}  // namespace kiv::platform::actions
