// The makers of the keyboard tools that kTools (linux_platform.cpp)
// registers, and their descriptors for tests.
#pragma once

#include <memory>

#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/tool_descriptor.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::platform::keyboard {

std::shared_ptr<core::DriverTool> make_press_key_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_hotkey_tool(const std::shared_ptr<core::PlatformToolContext>& context);
std::shared_ptr<core::DriverTool> make_type_text_tool(const std::shared_ptr<core::PlatformToolContext>& context);

const core::ToolDescriptor& press_key_definition();
const core::ToolDescriptor& hotkey_definition();
const core::ToolDescriptor& build_type_text_descriptor();

}  // namespace kiv::platform::keyboard
