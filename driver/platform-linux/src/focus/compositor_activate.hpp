// Persistent activation of one exact window through the Wayland compositor
// (the window stays active: there is no focus to give back). The driver's
// own compositor focuses the process through its inject socket; niri and
// Sway focus the exact window and confirm it from their own state. Any other
// compositor has no adapter that can address one window, and nothing is sent.
#pragma once

#include <cstdint>

#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

Result<Done> activate_compositor_window(std::uint64_t window, std::uint32_t pid);

// A live KWin window through KWin's window management (confirmed from KWin's
// state), any other window through `activate_compositor_window`.
Result<Done> activate_wayland_window(std::uint64_t window, std::uint32_t pid);

}  // namespace kiv::platform::focus
