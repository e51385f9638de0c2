// Results for accessibility actions that were sent but whose effect cannot be
// confirmed (no acknowledgement, nothing to read back). They must not invite
// a blind retry, since the action may already have happened: the effect is
// unverifiable, the delivery unknown, and the text says to look first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "actions/background_refusal.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::actions {

core::ToolResult uncertain_activation_outcome(std::string text, core::DeliveryPath transport, RequestedMode mode,
                                              std::optional<std::string> detail);

core::ToolResult click_activation_unknown_outcome(std::uint64_t element, std::uint32_t pid);
core::ToolResult text_write_unknown_outcome(RequestedMode mode, const std::string& error);
core::ToolResult menu_action_unknown_outcome(RequestedMode mode, const std::string& error);

}  // namespace kiv::platform::actions
