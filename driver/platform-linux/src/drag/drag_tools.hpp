// The makers of the drag and cursor tools that kTools (linux_platform.cpp)
// registers, and the pure pieces their tests check directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::platform::drag {

std::shared_ptr<core::DriverTool> make_drag_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_mouse_button_down_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_mouse_drag_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_mouse_button_up_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_parallel_mouse_drag_tool(
    const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_move_cursor_tool(const std::shared_ptr<core::PlatformToolContext>& context);

// The arguments a typed desktop call reads: only the keys the published
// contract lists for `tool`, without hidden ("_") keys.
Json typed_contract_arguments(std::string_view tool, const Json& args);

// "{tool}: invalid arguments: {detail}. Accepted forms: ... No input was sent."
core::ToolResult point_invalid_arguments(std::string_view tool, std::string_view detail);

// mouse_button_up's answer to a release point in desktop pixels that could
// not be placed in the held window: every failure, a time-out or a refused
// route among them, reads "desktop-frame coordinates could not be mapped into
// window {window}: {failure}".
core::ToolResult unmapped_release_point_result(std::uint64_t window, const std::string& failure);

}  // namespace kiv::platform::drag
