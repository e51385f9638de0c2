// The entries that bring a call to the dispatcher. run_tool_call wraps one
// call: window-id normalisation, the dispatcher, the fast path's follow-up
// read, the recovery hints and the action-streak note. call_nested_tool is
// the entry of a call one tool makes for another (and of code outside any
// call): it supplies the authorization context, identity and connection the
// call runs with, confining it to the caller's bound session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/runtime_services.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

struct DriverCore;

// `context` is the caller's (its scope, when it has one, is kept for the
// call); the identity and authorization are those the call runs under.
Task<ToolResult> run_tool_call(DriverCore& core, std::string name, Json args,
                               std::shared_ptr<AuthorizationContext> authorization, CallIdentity identity,
                               CallContext context);

Task<ToolResult> call_nested_tool(DriverCore& core, std::string name, Json args, const CallContext& caller);

// click, double_click, right_click, drag, scroll, hotkey, type_text,
// press_key, set_value.
bool is_follow_up_action(std::string_view tool);
// The window the fast path reads after the action, when the mode is "on".
std::optional<WindowRef> follow_up_read_target(const Json& args, SnapshotLookup* snapshots);

}  // namespace kiv::core
