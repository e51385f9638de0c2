// The native-Wayland desktop layouts the desktop action frame is read from:
// niri's outputs from its layout report, and the logical output layout other
// compositors announce through xdg-output.
#pragma once

#include <optional>

#include "actions/action_frame.hpp"
#include "compositor/niri_layout.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::actions {

// niri's enabled outputs (those with a logical rectangle) from a fresh
// layout report read within one second (never past the action's deadline).
Result<DesktopLayout> niri_desktop_layout();
// The same from a report already read (exposed for tests).
Result<DesktopLayout> niri_desktop_layout_of(const compositor::NiriLayoutSnapshot& snapshot);

// The outputs' xdg-output rectangles on $WAYLAND_DISPLAY; none when the
// compositor offers no xdg-output or announces no output through it.
Result<std::optional<DesktopLayout>> read_logical_output_layout();

// The layout desktop points of this session are placed in, read fresh: none
// off native Wayland; Hyprland's monitors, niri's outputs, else the logical
// output layout (sway and other wlroots compositors announce theirs through
// xdg-output, the same positions the desktop capture stitches by). None when
// the compositor announces no layout.
Result<std::optional<DesktopLayout>> session_desktop_layout();

}  // namespace kiv::platform::actions
