// The whole desktop of a multi-monitor Hyprland session: grim run once per
// output and the pictures stitched onto one canvas in the desktop's logical
// coordinates (an output captured at a uniform device scale is resized to
// its logical size first).
#pragma once

#include <string>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"
#include "walk/hyprland_layout.hpp"

namespace kiv::platform::capture {

Expected<RgbaImage, std::string> capture_hyprland_desktop_with_grim(const walk::HyprlandLayout& layout);

}  // namespace kiv::platform::capture
