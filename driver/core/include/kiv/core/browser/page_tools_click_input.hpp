// The click tool's flat argument form of earlier versions (a point with an
// optional target, scope, session, button and count), read into its record
// or turned into the click tool's argument error.
#pragma once

#include <variant>

#include "kiv/contract/inputs.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// Internal ("_"-prefixed) keys are dropped first. The error result is the
// click tool's final answer: "click: invalid arguments: {message}" with
// {"code":"invalid_arguments","tool":"click","details":message}.
std::variant<contract::LegacyClickInput, ToolResult> parse_legacy_click_input(const Json& arguments);

}  // namespace kiv::core
