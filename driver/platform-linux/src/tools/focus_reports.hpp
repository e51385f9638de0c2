// What the pointer and typing tools learn from the keyboard focus after they
// act: the cell a press focused, named in the click's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::tools {

// Adds the focused cell to a finished press result: a text item
// "focus: cell <name>", "focused_cell" in the structured content and a
// native_api_result evidence entry. Error results, a holder that is no cell
// and a cell without a name leave the result as it was.
core::ToolResult with_focused_cell(core::ToolResult result,
                                   const std::optional<std::pair<std::string, std::string>>& focus_holder);

}  // namespace kiv::platform::tools
