// After a pointer press: when the keyboard focus of the process ended on a
// table cell, the result names that cell, so an agent that clicked into a
// grid learns which cell it selected without another snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::pointer {

// The additions for a focused accessible (role, name): a "focus: cell {}"
// text item, "focused_cell" and one native_api_result evidence entry. An
// error result, no focus, a role without "cell" or a blank name leave the
// result as it is.
core::ToolResult with_focused_cell(core::ToolResult result,
                                   const std::optional<std::pair<std::string, std::string>>& focused);

// Blocking: reads the process's focus holder (bounded, never fails) and
// applies `with_focused_cell`. Error results are returned without a read.
core::ToolResult focused_cell_evidence(core::ToolResult result, std::uint32_t pid);

}  // namespace kiv::platform::pointer
