// How the scroll tool settles a window the call does not name, how many
// wheel steps its desktop and native-Wayland routes send, and what it answers
// after an accessibility scroll.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "atspi/native/scroll.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::tools {

// From the windows listed for `pid` (every window for pid 0) and the active
// window: for a pid, its active window, else its largest viewable one (the
// later among equals), else its first; for pid 0, the active window when it
// has a pid, else the first viewable one with a pid. The pid the call goes on
// with (the window's own for pid 0) and the window; none when nothing fits.
std::optional<std::pair<std::uint32_t, std::uint64_t>> inferred_scroll_window(
    std::uint32_t pid, const std::vector<session::SessionWindow>& windows, std::optional<std::uint64_t> active);

// `amount`, three times over for a page where niri's own input takes the wheel.
std::uint32_t scroll_wheel_ticks(std::uint64_t amount, bool page);

// The answer to an accessibility scroll: how many scroll actions the
// application acknowledged, its effect unverifiable (partial when it stopped
// after some); an error when it did not complete.
core::ToolResult atspi_scroll_result(const atspi::AtspiScrollOutcome& progress, bool foreground);

}  // namespace kiv::platform::tools
