// The one answer of every tool that was given a desktop-frame point it
// could not place in the target window.
#pragma once

#include <cstdint>

#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::pointer {

// A time-out or a refused foreground route keeps its own outcome (the agent
// acts on its code); any other failure reads "desktop-frame coordinates
// could not be mapped into window {window}: {failure}".
core::ToolResult unmapped_desktop_point_result(std::uint64_t window, const Error& error);

}  // namespace kiv::platform::pointer
