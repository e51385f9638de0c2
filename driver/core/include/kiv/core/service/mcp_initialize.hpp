// The result of the MCP initialize request: protocol revision, capabilities
// (tools, resources and the skills extension), the server's name and
// version, and the short working instructions for agents.
#pragma once

#include <string_view>

#include "kiv/contract/json.hpp"

namespace kiv::core {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

// Built afresh on every call; the run_script sentence appears only while the
// script tool is switched on.
Json initialize_result();

// The instructions text for a given script availability.
std::string initialize_instructions(bool run_script_available);

}  // namespace kiv::core
