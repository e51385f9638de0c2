// Input properties that many tools share without declaring them (session,
// target, ui_tree_revision), and the reader of ui_tree_revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// The published input schema: a copy of the declared one with the shared
// properties that belong to the tool added.
Json add_shared_input_properties(std::string_view tool, const Json& input_schema);

// click, double_click, right_click, drag, scroll, hotkey, type_text,
// press_key, set_value.
bool tool_takes_ui_tree_revision(std::string_view tool);
// click, drag, scroll, hotkey, type_text, press_key, move_cursor.
bool tool_takes_shared_target(std::string_view tool);

// The call's ui_tree_revision: none when absent, the revision, or the
// invalid_arguments error of a bad value.
using UiTreeRevisionArg = std::variant<std::monostate, std::uint64_t, ToolResult>;
UiTreeRevisionArg read_ui_tree_revision_arg(std::string_view tool, const Json& args);

}  // namespace kiv::core
