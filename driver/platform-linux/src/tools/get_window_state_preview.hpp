// The GNOME Shell helper's window preview as get_window_state's first
// screenshot route on native Wayland: the helper renders one window scaled
// to the requested size; the preview is accepted only when the helper is
// new enough, the window kept its size across the call and the frame is
// one scale of the window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::platform::tools {

// What the route asks of the helper transport (every call shares the
// route's one deadline inside the transport).
struct ShellPreviewTransport {
  // The attested helper's API version; none without an attested helper.
  std::function<std::optional<std::uint32_t>()> api_version;
  // The window's width and height from the helper's window list.
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::uint32_t window, std::uint32_t pid)>
      window_size;
  // CaptureWindowPreview's reply as text: 'base64', uint32 W, uint32 H.
  std::function<std::optional<std::string>(const std::string& window, const std::string& pid,
                                           const std::string& max_dimension)>
      capture_preview;
};

// The transport over the session bus: the helper is attested once, and
// every call shares one deadline of 5 s (less when the action ends first).
ShellPreviewTransport shell_helper_preview_transport();

struct ShellPreview {
  std::vector<std::uint8_t> png;
  std::uint32_t window_width = 0, window_height = 0;
};

std::optional<ShellPreview> capture_via_shell_preview(std::uint32_t window, std::uint32_t pid,
                                                      std::uint32_t max_dimension,
                                                      const ShellPreviewTransport& transport);

// The PNG without its "Creation Time" text chunks; none when the chunk list
// is malformed.
std::optional<std::vector<std::uint8_t>> strip_png_creation_time(const std::vector<std::uint8_t>& png);
bool preview_scale_consistent(std::uint32_t w, std::uint32_t h, std::uint32_t ww, std::uint32_t wh);
std::string_view trim_to_digits(std::string_view text);
// The frame size after the reply's last quote: exactly two uint32 values.
std::optional<std::pair<std::uint32_t, std::uint32_t>> preview_frame_size(std::string_view reply);

}  // namespace kiv::platform::tools
