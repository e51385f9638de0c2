// The per-call target of an input action: a structured `target` (a window by
// pid and window id, or the primary display) turned into the flat fields the
// tools read, checked strictly; and the refusal of desktop clicks and
// scrolls that ask for background delivery.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// Takes `target` out of the arguments and writes its flat fields, or maps
// the legacy desktop-with-window shape to coordinate_frame "desktop".
std::optional<ToolResult> apply_action_target(std::string_view tool, Json& args);
// Refuses click and scroll on the desktop with delivery_mode "background".
std::optional<ToolResult> desktop_background_refusal(std::string_view tool, const Json& args);

}  // namespace kiv::core
