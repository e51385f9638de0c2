// Hyprland's client list over its IPC socket
// ($XDG_RUNTIME_DIR/hypr/$HYPRLAND_INSTANCE_SIGNATURE/.socket.sock), read
// after proving that the socket is served, for this user, by the process
// that serves the session's Wayland display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

struct HyprlandClient {
  std::uint64_t address = 0;  // the window id
  std::int32_t pid = 0;
  std::string title;
  std::string window_class;
  std::optional<bool> xwayland;
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  bool hidden = false;
  bool mapped = true;
  // 0 for the most recently focused client, higher for older focus; none
  // when Hyprland does not say (negative values are never-focused clients).
  std::optional<std::int32_t> focus_history_id;

  bool operator==(const HyprlandClient&) const = default;
};

// $XDG_RUNTIME_DIR/hypr/$HYPRLAND_INSTANCE_SIGNATURE/.socket.sock; none
// without a signature.
std::optional<std::string> hyprland_socket_path();

// One request on the proven IPC socket ("j/clients", "j/monitors"); the
// reply as it came, within 3 s.
Result<std::string> hyprland_request(const std::string& command);
// The client list, within 3 s.
Result<std::vector<HyprlandClient>> hyprland_clients();
// The clients of a "j/clients" reply.
Result<std::vector<HyprlandClient>> parse_hyprland_clients(const std::string& json);
std::optional<HyprlandClient> hyprland_client_by_address(std::uint64_t window_id);

}  // namespace kiv::platform::compositor
