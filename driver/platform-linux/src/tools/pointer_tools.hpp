// The makers of the pointer tools (click, right_click, double_click,
// scroll) that kTools (linux_platform.cpp) registers, and their descriptors.
#pragma once

#include <memory>

#include "kiv/core/pipeline/tool_descriptor.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::platform::tools {

std::shared_ptr<core::DriverTool> make_click_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_right_click_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_double_click_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_scroll_tool(const std::shared_ptr<core::PlatformToolContext>& context);

const core::ToolDescriptor& click_definition();
const core::ToolDescriptor& right_click_definition();
const core::ToolDescriptor& double_click_definition();
const core::ToolDescriptor& scroll_definition();

}  // namespace kiv::platform::tools
