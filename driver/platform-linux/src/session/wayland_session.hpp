// What kind of display session this process runs in: X11 or Wayland, whether
// native Wayland input is switched on, and which compositor serves it. Read
// from the environment once and cached; `detect_wayland_session` reads it
// again (after the environment was changed on purpose).
#pragma once

#include <cstdint>

namespace kiv::platform::session {

enum class WaylandMode : std::uint8_t { not_wayland = 0, wayland = 1, native_wayland = 2 };
enum class Compositor : std::uint8_t { kiv_compositor = 0, hyprland = 1, niri = 2, other = 3 };

struct WaylandSession {
  WaylandMode mode = WaylandMode::not_wayland;
  Compositor compositor = Compositor::kiv_compositor;  // meaningless when not Wayland

  bool native() const { return mode == WaylandMode::native_wayland; }
  // Wayland (native or not) on Hyprland.
  bool hyprland() const { return mode != WaylandMode::not_wayland && compositor == Compositor::hyprland; }
};

// Reads the environment now and stores the answer.
WaylandSession detect_wayland_session();
// The stored answer, detecting on first use.
WaylandSession cached_wayland_session();

}  // namespace kiv::platform::session
