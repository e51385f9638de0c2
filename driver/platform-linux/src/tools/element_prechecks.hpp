// The two questions asked before a tool acts on an element named by its
// token, in this order: does it still belong to the call's window (refused
// when that cannot be proven), and does it report itself enabled (refused
// only when it positively reports that it is not). The accessibility work
// runs on the blocking pool. Shared by the element tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"

namespace kiv::platform::tools {

// None: proceed. Otherwise the refusal to return unchanged.
core::Task<std::optional<core::ToolResult>> run_blocking_membership_check(std::string action,
                                                                          std::optional<core::ResolvedElement> element,
                                                                          std::uint32_t pid);
core::Task<std::optional<core::ToolResult>> run_blocking_atspi_check(std::string action,
                                                                     std::optional<core::ResolvedElement> element,
                                                                     std::uint32_t pid);

core::ToolResult window_scope_refusal(const std::string& action, std::uint64_t window_id, const std::string& reason);
core::ToolResult element_disabled_refusal(std::uint32_t pid, std::uint64_t window_id, const std::string& action);

}  // namespace kiv::platform::tools
