// Why Hyprland refuses input: its session lock and its outputs' power. The
// answers come over Hyprland's IPC socket through the observation round
// trip, which proves (on every attempt) that the socket and the Wayland
// display are served by one process of this user, bounds the whole query by
// 3 s and the action's deadline and each attempt by 1 s, and tries a request
// that timed out once more after 50 ms, on the same compositor process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

// The reply to `request` ("j/locked", "j/monitors") through the observation
// round trip.
Result<std::string> hyprland_observe(const std::string& request);

// The `locked` flag of a "j/locked" reply: an object with the field or an
// array holding it.
Result<bool> parse_hyprland_locked(const std::string& json);

struct HyprlandMonitorPower {
  std::string name;
  bool powered = true;
};
// The monitors of "j/monitors" with their display power (DPMS).
Result<std::vector<HyprlandMonitorPower>> hyprland_monitor_dpms_states();

// "session_locked" when the session is locked, else "compositor_dpms_off"
// when a monitor's display power is off; none otherwise and on every
// failure (the refusal it explains then stays unexplained).
std::optional<std::string> hyprland_lock_reason();

}  // namespace kiv::platform::compositor
