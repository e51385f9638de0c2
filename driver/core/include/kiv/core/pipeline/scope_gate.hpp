// The session checks of a call before consent: whether its transport may use
// the session it names, and whether the tool fits the session's capture
// scope. Also the restoration of public session names in a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/call_readers.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// 255 when the call may go on, else the refusal reason of the session claim.
std::uint8_t session_transport_status(SessionRegistry& registry, std::string_view label, std::string_view transport);

// A window-scope tool in a desktop-scoped session, or a desktop-scope tool
// in a window-scoped one.
std::optional<ScopeGateRefusal> scope_gate(std::string_view tool, const Json& args);

// Removes the caller's runtime namespace from the result's texts and
// structured content; a key collision turns the result into an error.
void restore_runtime_namespace(ToolResult& result, std::string_view namespace_text);

}  // namespace kiv::core
