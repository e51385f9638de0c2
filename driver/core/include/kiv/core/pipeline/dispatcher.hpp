// The one road every tool call takes: admission (names, arguments, policy,
// identity, session transport, scope), capability gates and consent, the
// session lease and input lanes, the handler, and completion (output checks,
// history, recording, deprecation notes). The first step that refuses ends
// the call; every outcome is a ToolResult. Dropping the call at any
// suspension point releases its lease and lanes.
#pragma once

#include <memory>
#include <string>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

struct DriverCore;

struct DispatchRequest {
  DriverCore* core = nullptr;
  // The name as the caller sent it.
  std::string name;
  AnyJson args;
  std::shared_ptr<AuthorizationContext> authorization;
  // The identity the call's session keys are derived from.
  CallIdentity identity;
  // What the tool's call runs with: the call scope and the batch-step mark.
  CallContext context;
};

Task<ToolResult> dispatch_tool_call(DispatchRequest request);

}  // namespace kiv::core
