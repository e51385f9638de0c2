// The exact protected resource of a call, proven as far as it can be before
// anyone is asked, and put to consent: file transfers through their exact
// scope (paths made canonical), other resources attested by the tool.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/contract/expected.hpp"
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

// The approved identity the tool attests for the request (null when the
// mode needs none), or the refusal.
Task<Expected<Json, ToolResult>> attest_tool_resource(DriverCore& core, ConsentDescriptor descriptor, DriverTool& tool,
                                                      const Json& args, const ConsentCaller& caller);

}  // namespace kiv::core
