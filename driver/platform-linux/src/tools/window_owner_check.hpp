// A window the call names by its id must belong to the pid the call names
// before any input goes into it: every refusal a road makes is asked about
// the pid, so a window of another process would take input no check looked
// at. Shared by the tools that take `pid` and `window_id` and act in the
// window. A window that came with an element token or a capture is
// proven with it; such roads pass no window here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::platform::tools {

// None: proceed. Otherwise the refusal to return unchanged, before any input.
// Proves the X-Resource owner of `window` on X11, and on native Wayland the
// pid the compositor's own record of the window names (a window no record
// knows is left to the route's own checks); nothing is asked when no window
// is given or for pid 0 (a desktop call names no process).
core::Task<std::optional<core::ToolResult>> check_window_owner(std::string tool, std::uint32_t pid,
                                                               std::optional<std::uint64_t> window,
                                                               std::string omit_hint = {});

// The same decision for a road that read the owner itself (inside its own
// deadline): `owner` is what X-Resource answered for `window`.
std::optional<core::ToolResult> window_owner_decision(std::string_view tool, std::uint32_t pid, std::uint64_t window,
                                                      const Expected<std::uint32_t, std::string>& owner,
                                                      std::string_view omit_hint = {});

}  // namespace kiv::platform::tools
