// The exact protected resource of a call, proven as far as it can be before
// anyone is asked, and put to consent: file transfers described (and their
// paths made canonical) by the pipeline itself, other resources attested by
// the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/consent.hpp"
#include "kiv/core/recording.hpp"
#include "kiv/core/tool_result.hpp"

namespace kiv::core {

struct DriverCore;

// The descriptor of a file-transfer call (its `kind` first), rewriting the
// call's path argument to its canonical form; or the refusal.
Expected<Json, ToolResult> file_transfer_descriptor(std::string_view tool, Json& args, RecordingStore* recording,
                                                    bool& proceed_without_consent);

// Requests consent through the runtime's consent service (no service: the
// "no provider" outcome).
Task<ConsentResult> request_consent(DriverCore& core, const ConsentDescriptor& descriptor, const ConsentCaller& caller);

// Nothing when the call may proceed, or the refusal. `args` is the consent
// copy of the call's arguments, whose path argument becomes canonical.
Task<std::optional<ToolResult>> authorize_file_transfer(DriverCore& core, std::string_view tool, Json& args,
                                                        const ConsentCaller& caller);

// The approved identity the tool attests for the request (null when the
// mode needs none), or the refusal.
Task<Expected<Json, ToolResult>> attest_tool_resource(DriverCore& core, ConsentDescriptor descriptor, DriverTool& tool,
                                                      const Json& args, const ConsentCaller& caller);

}  // namespace kiv::core
