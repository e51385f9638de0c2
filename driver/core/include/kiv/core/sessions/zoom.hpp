// The zoom call: an enlarged JPEG of a region of a window that
// get_window_state has captured, and the zoom context it leaves on the
// window's current snapshot so that later `from_zoom` coordinates map back.
//
// The region is given in screenshot pixels and sent to the crop in window
// pixels (multiplied by the frame's pixel scale). The crop itself (padding,
// size, encoding) is the platform's ZoomCropper; it runs on the blocking
// pool with no store lock held. The context is written only if the snapshot
// is still the one the crop was cut from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"

namespace kiv::core {

struct ZoomCrop {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double origin_x = 0;
  double origin_y = 0;
  double zoom_factor = 1;
};

class ZoomCropper {
 public:
  virtual ~ZoomCropper() = default;
  // Blocking. The region in window pixels.
  virtual Expected<ZoomCrop, std::string> crop(std::uint64_t window_id, double x1, double y1, double x2,
                                               double y2) = 0;
  // Blocking, run before the capture: why the snapshot's process cannot be
  // proven to own the window, or nothing when it is. A platform that can
  // attribute windows answers it; the zoom then captures nothing.
  // Blocking. As crop, for a window the snapshot saw at `expected_width` x
  // `expected_height` window pixels: a platform that captures the window
  // refuses when its size no longer matches, since the region's
  // coordinates were read off the old picture.
  virtual Expected<ZoomCrop, std::string> crop_expecting(std::uint64_t window_id, double x1, double y1, double x2,
                                                         double y2, double /*expected_width*/,
                                                         double /*expected_height*/) {
    return crop(window_id, x1, y1, x2, y2);
  }
  virtual std::optional<std::string> owner_problem(std::uint64_t /*window_id*/, std::int32_t /*pid*/) {
    return std::nullopt;
  }
};

// The zoom tool's descriptor (name "zoom" and its argument descriptions).
ToolDescriptor zoom_tool_descriptor();

// Standard Base64 with padding.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

std::shared_ptr<DriverTool> make_zoom_tool(std::shared_ptr<SnapshotStore> store, std::shared_ptr<ZoomCropper> cropper,
                                           ToolDescriptor descriptor = zoom_tool_descriptor());

}  // namespace kiv::core
