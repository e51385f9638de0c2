// The Sway IPC client (i3-ipc on $SWAYSOCK): one request and one reply per
// connection, after proving that the socket is served, for this user, by the
// same process that serves the session's Wayland display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compositor/peer.hpp"

namespace kiv::platform::compositor {

struct SwayWindow {
  std::string name;
  std::string app_id;
  std::int64_t id = 0;
  std::int32_t pid = 0;
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t content_x = 0, content_y = 0;
  // The content's own size (window_rect), without the borders rect keeps.
  std::int32_t content_width = 0, content_height = 0;
  bool focused = false;
  bool visible = true;
  bool fullscreen = false;
};

Result<std::string> sway_ipc_request(std::uint32_t type, const std::string& payload, Clock::time_point deadline);
Result<std::vector<SwayWindow>> sway_windows(Clock::time_point deadline);
// The flattened windows of a GET_TREE reply.
Result<std::vector<SwayWindow>> parse_sway_tree(const std::string& json);

// Lookups that run only when SWAYSOCK is set; every failure is "nothing".
std::optional<SwayWindow> sway_window_by_id(std::int64_t id);
std::optional<SwayWindow> sway_main_window_for_pid(std::int32_t pid);
std::optional<SwayWindow> sway_window_by_title(const std::string& title);

// Selection rules over a list (exposed for tests).
std::optional<SwayWindow> pick_main_window_for_pid(const std::vector<SwayWindow>& windows, std::int32_t pid);
std::optional<SwayWindow> pick_window_by_title(const std::vector<SwayWindow>& windows, const std::string& title);

}  // namespace kiv::platform::compositor
