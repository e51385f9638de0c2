// The SDK's reading layer around a tool call: the arguments a host gives as
// JSON text become the call's object, and the MCP-shaped result of a
// finished call becomes a TypedToolResult with its text and images, its
// refusal code and flags and, for action tools and verify_state, the typed
// output checked against the contract.
//
// Both operations are pure functions of their inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/action_result.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/contract/verification.hpp"
#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

struct ToolImage {
  std::string mime_type;
  // Base64 as received.
  std::string data;
  bool operator==(const ToolImage&) const = default;
};

struct TypedToolResult {
  std::string text;
  std::vector<ToolImage> images;
  std::string raw_json;
  std::optional<std::string> structured_json;
  std::optional<std::string> refusal_code;
  std::optional<contract::VerifyStateOutput> verify_state_output;
  std::optional<contract::ActionResult> action_result;
  bool is_error = false;
  bool degraded = false;
};

// The arguments text as one JSON object; else "invalid arguments for
// {tool}: {reader's description} at line L column C" or "... arguments must
// be a JSON object".
Expected<Json, SdkError> parse_tool_arguments(std::string_view tool, std::string_view arguments);

// Reads a finished call's result object; failures are invalid daemon
// responses ("tool result must be a JSON object", "{tool} response omitted
// ActionResult", "{tool} returned an invalid ActionResult: {}", ...).
Expected<TypedToolResult, SdkError> read_typed_tool_result(std::string_view tool, Json result);

}  // namespace kiv::sdk
