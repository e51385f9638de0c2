// type_text through the driver's own compositor (its inject socket): the
// compositor types into the target process's surface without moving any
// focus, so it serves background and foreground calls alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "actions/background_refusal.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::tools {

// The session runs on the driver's own compositor (its inject socket named).
bool compositor_text_route_applies();

// "Typed {n} character(s) (focus-free via kiv-compositor)." with the
// key-event evidence, or the compositor's refusal as an error text (for
// example text outside what its protocol carries). Blocking work runs on
// the blocking pool.
core::Task<core::ToolResult> compositor_type_text(std::uint32_t pid, std::string text, std::size_t characters,
                                                  actions::RequestedMode mode);

}  // namespace kiv::platform::tools
