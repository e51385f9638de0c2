// The size of the coordinate space the agent clicks in, measured without
// capturing pixels: on X11 (and Wayland without the native paths) the X
// server's root screen at scale 1.0.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <vector>

namespace kiv::platform::capture {

struct MainDisplaySize {
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
};
struct FrameMonitor {
  std::string name;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool powered = true;
  std::int32_t frame_x = 0, frame_y = 0;
};
struct DesktopFrameSize {
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  std::vector<FrameMonitor> monitors;
};
struct ScreenSizeError {
  std::string message;
};
using ScreenSizeProbe = std::variant<MainDisplaySize, DesktopFrameSize, ScreenSizeError>;

// Blocking.
ScreenSizeProbe probe_screen_size();

}  // namespace kiv::platform::capture
