// The Hyprland isolated input lanes: the driver's compositor plug-in serves
// input to one exact window on two lane sockets under the Hyprland runtime
// folder. Whether the route is there, where its sockets are, and the key
// actions that type a text on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

// KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT is exactly "1": the test sockets.
bool isolated_input_test_protocol();
// The socket of lane 0 or 1 under the protocol in force.
Result<std::string> isolated_input_socket_path(std::uint32_t lane);
// Native input on Hyprland, and the test switch on or a lane socket of this
// user present. Connects to nothing.
bool hyprland_input_plugin_enabled();

struct HyprlandKeyAction {
  std::uint32_t keycode = 0;  // Linux input-event code
  bool shift = false;
  bool operator==(const HyprlandKeyAction&) const = default;
};
// One ASCII character as a US-layout key action.
Result<HyprlandKeyAction> hyprland_text_key_action(char c);
// The whole text (at most 4096 ASCII bytes); the first character without a
// key refuses it all.
Result<std::vector<HyprlandKeyAction>> hyprland_text_key_actions(const std::string& text);

}  // namespace kiv::platform::compositor
