// Small helpers of the display capture: the tail appended to an error when
// no display can be reached (with its own text under WSL), the once-per-
// process WSL test, and the turn of a Hyprland display capture into its
// output's orientation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"

namespace kiv::platform::capture {

// Empty when a display is named; starts with " — " otherwise.
std::string no_display_hint();
bool running_under_wsl();
// The decision itself, for a given environment and osrelease text.
bool wsl_from(bool distro_name_set, bool interop_set, std::string_view osrelease);

// Quarter turns clockwise for transforms 1-3; flipped transforms are refused.
Expected<RgbaImage, std::string> rotate_by_output_transform(RgbaImage image, std::int32_t transform);

// Unchanged unless the session is Hyprland, which must report exactly one
// active output; the capture is then turned by that output's transform.
Expected<RgbaImage, std::string> orient_hyprland_display_capture(RgbaImage image);
// The single monitor's transform from a "j/monitors" reply.
Expected<std::int32_t, std::string> single_monitor_transform(const std::string& monitors_json);

}  // namespace kiv::platform::capture
