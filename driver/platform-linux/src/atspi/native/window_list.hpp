// The top-level windows that applications publish on the accessibility bus,
// as session window records. The X11 client list adds the stacking position
// and the compositor the screen position, where they can. The listing never
// fails: problems end in fewer records or none, told only in debug lines.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "session/session_window.hpp"

namespace kiv::platform::atspi {

std::vector<session::SessionWindow> atspi_list_windows(std::optional<std::uint32_t> pid_filter);

// The synthetic window id of an application's child: (pid << 16) | index, 1 when 0.
std::uint64_t atspi_window_id(std::uint32_t pid, std::uint64_t child_index);

// The stacking position of the X11 window of `pid` that matches `title`.
std::optional<std::uint64_t> match_x11_z_index(const std::vector<session::SessionWindow>& x11, std::uint32_t pid,
                                               const std::string& title);

}  // namespace kiv::platform::atspi
