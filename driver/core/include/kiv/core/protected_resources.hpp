// Consent requests of the call pipeline over the runtime's core: general
// requests, and file transfers through their exact scope (paths made
// canonical). Resources a tool attests itself go through the exact-identity
// consent of authz/consent_flow.hpp.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/consent.hpp"
#include "kiv/core/tool_result.hpp"

namespace kiv::core {

struct DriverCore;

// Requests consent through the runtime's consent service (no service: the
// "no provider" outcome).
Task<ConsentResult> request_consent(DriverCore& core, const ConsentDescriptor& descriptor, const ConsentCaller& caller);

// The file-transfer scope check (authz/file_transfer_scope.hpp) over the
// core's recording and consent service: nothing when the call may proceed,
// or the refusal. `args` is the consent copy of the call's arguments, whose
// path arguments become canonical.
Task<std::optional<ToolResult>> authorize_file_transfer(DriverCore& core, std::string_view tool, Json& args,
                                                        const ConsentCaller& caller);

}  // namespace kiv::core
