// The typed argument record of the scroll tool's desktop form, read
// strictly: unknown keys, a key given twice, a missing x, y or direction, a
// value of the wrong type or an unknown enumeration word end the reading
// with the tool's invalid-arguments result, before any input is sent. No
// defaults and no range checks here: those are the handler's.
#pragma once

#include <variant>

#include "kiv/contract/inputs.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::pointer {

// `args` as the handler hands it over (already narrowed to the keys the
// published scroll contract lists; anything that is not an object as it
// came). The record, or the "scroll: invalid arguments: {detail}" result.
std::variant<contract::ScrollInput, core::ToolResult> read_scroll_input(const Json& args);

// The call's raw arguments narrowed to the contract's keys, then read.
std::variant<contract::ScrollInput, core::ToolResult> read_scroll_call_input(const Json& args);

}  // namespace kiv::platform::pointer
