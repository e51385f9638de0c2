// The blocking body of get_desktop_state: the whole desktop with the agent's
// overlay kept out, normalised to the desktop action frame and the caller's
// long-edge cap in one resize, encoded once, with the visible windows, and
// registered with the capture registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/overlay_capture.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::capture {

struct DesktopStateRequest {
  AnyJson call_arguments;
  std::shared_ptr<core::CaptureRegistry> registry;
  std::optional<std::string> screenshot_out_file;
  std::optional<std::uint32_t> max_image_dimension;
};

struct DesktopStateCapture {
  std::string capture_id;
  std::optional<std::string> image_base64;
  std::optional<std::string> file_path;
  std::uint32_t screenshot_width = 0, screenshot_height = 0;
  std::uint32_t frame_width = 0, frame_height = 0;
  double scale_factor = 1;
  AgentOverlayCapture overlay;
  std::vector<session::SessionWindow> windows;
  bool x11_fallback = false;
};

// The size the capture is delivered at: the frame's size, its long edge
// capped at `max_dimension` (0 or none: no cap), rounded half away from zero.
std::pair<std::uint32_t, std::uint32_t> desktop_delivery_size(std::uint32_t frame_width, std::uint32_t frame_height,
                                                              std::optional<std::uint32_t> max_dimension);

// Blocking.
Expected<DesktopStateCapture, std::string> capture_desktop_state(const DesktopStateRequest& request);

}  // namespace kiv::platform::capture
