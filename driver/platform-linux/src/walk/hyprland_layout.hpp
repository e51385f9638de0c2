// The desktop that Hyprland's outputs make up: the enabled, unmirrored
// outputs in logical pixels, their covering rectangle and the largest scale.
// Element points on Hyprland are desktop coordinates and are checked
// against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::walk {

struct HyprlandMonitor {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;  // device pixels
  double scale = 1;
  std::int32_t transform = 0;
  bool disabled = false;
  std::string mirror_of;
  bool dpms_status = true;
};

struct HyprlandOutput {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;  // logical
};

struct HyprlandLayout {
  std::vector<HyprlandOutput> outputs;
  double largest_scale = 1;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct HyprlandDesktopSize {
  std::uint32_t width = 0, height = 0;
  double largest_scale = 1;
};

Result<std::vector<HyprlandMonitor>> parse_hyprland_monitors(const std::string& json);
Result<HyprlandLayout> hyprland_desktop_layout(std::vector<HyprlandMonitor> monitors);
// Asks the compositor ("j/monitors").
Result<HyprlandDesktopSize> hyprland_desktop_size();

}  // namespace kiv::platform::walk
