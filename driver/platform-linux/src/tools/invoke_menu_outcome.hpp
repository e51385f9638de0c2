// invoke_menu's answer when the final menu action went out but did not
// answer: the command may have run, so this is no failure, only an effect
// nobody can confirm (the text says to look before trying again).
#pragma once

#include <string>

#include "actions/background_refusal.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::tools {

core::ToolResult menu_action_sent_result(actions::RequestedMode mode, const std::string& error);

}  // namespace kiv::platform::tools
