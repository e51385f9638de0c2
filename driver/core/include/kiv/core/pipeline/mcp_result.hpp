// The MCP result envelope of tools/call and the checks a result passes
// before it leaves the driver.
//
// An envelope is {"content": [...], "isError": true, "structuredContent": ...}
// with isError and structuredContent written only when present.
#pragma once

#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// The envelope of a result (the execution record is never written).
Json write_envelope(const ToolResult& result);

// The envelope that says a result broke its tool's output contract: the
// message with "; the tool may have executed. Verify state before
// retrying." appended, and {"code":"tool_output_invalid","execution_state":"unknown"}.
Json invalid_output_envelope(std::string_view message);
// The invalid-output envelope of `message`, followed by the tool's own
// content items, with the tool's structured content kept under
// "invalid_output".
Json replace_with_invalid_output(Json envelope, std::string_view message);

// The envelope that leaves the driver for a tool's envelope: errors are
// normalised (a code of "tool_invocation_failed" when they carry none),
// successful structured output is checked against the tool's advertised
// output schema and typed output, and large window ids become strings.
// Never fails.
Json write_mcp_result(std::string_view tool, Json envelope);

}  // namespace kiv::core
