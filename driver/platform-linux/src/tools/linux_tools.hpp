// The makers of the Linux tools that kTools (linux_platform.cpp) registers,
// and the pure pieces of their bodies that tests check directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "session/session_window.hpp"
#include "tools/x11_ops.hpp"

namespace kiv::contract {
struct SetWindowFrameInput;
}

namespace kiv::platform::tools {

using ToolContext = std::shared_ptr<core::PlatformToolContext>;

std::shared_ptr<core::DriverTool> make_list_windows_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_set_window_frame_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_bring_to_front_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_launch_app_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_list_apps_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_kill_app_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_get_config_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_set_config_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_check_permissions_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_set_value_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_invoke_menu_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_get_window_state_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_get_screen_size_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_get_desktop_state_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_get_accessibility_tree_tool(const ToolContext& context);
// The read-only legacy page tool over the page back end.
std::shared_ptr<core::DriverTool> make_page_tool(const ToolContext& context);
// The browser tools over the context's browser engine (browser_prepare is
// made by the browser preparation code).
std::shared_ptr<core::DriverTool> make_get_browser_state_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_navigate_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_motion_policy_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_click_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_type_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_select_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_dialog_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_set_input_files_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_download_tool(const ToolContext& context);
std::shared_ptr<core::DriverTool> make_browser_pointer_tool(const ToolContext& context);

// KIV_DRIVER_RS_ENABLE_WAYLAND switches the native Wayland back end on
// (anything but unset, empty, "0" or "false").
bool wayland_opt_in_enabled();

// Replaces each raw stacking key by its dense rank among the distinct keys
// (0 rearmost); windows without a key keep none.
void rank_stacking_keys(std::vector<session::SessionWindow>& windows);

// The requested frame, rounded half away from zero and range-checked, or
// the error text ("set_window_frame: ...").
Expected<Frame, std::string> checked_frame(const contract::SetWindowFrameInput& input);

}  // namespace kiv::platform::tools
