// The zoom capture task: one window captured, a padded region cut out,
// scaled to at most 500 pixels wide with Lanczos3 and encoded as JPEG. The
// pixels go from capture to crop to resize to JPEG without a PNG between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/core/sessions/zoom.hpp"

namespace kiv::platform::capture {

struct ZoomCapture {
  std::vector<std::uint8_t> jpeg;
  double origin_x = 0;
  double origin_y = 0;
  double scale = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The cut and scaling of a captured picture (exposed for tests and benches).
Expected<ZoomCapture, std::string> zoom_from_picture(const RgbaImage& picture, double x1, double y1, double x2,
                                                     double y2);

// Captures through the session's window routes, then zoom_from_picture.
// With an expected size (window pixels, both above 0), a picture of another
// size is refused: the region was read off a picture of the old size.
Expected<ZoomCapture, std::string> zoom_capture_task(std::uint64_t window, double x1, double y1, double x2, double y2,
                                                     double expected_width = 0, double expected_height = 0);
// The refusal of a picture whose size differs from the snapshot's by more
// than rounding.
std::optional<std::string> zoom_size_problem(std::uint64_t window, const RgbaImage& picture, double expected_width,
                                             double expected_height);

// Why `pid` cannot be proven to own `window` by the compositor or X server
// whose route captures it; nothing when it is proven.
std::optional<std::string> zoom_owner_problem(std::uint64_t window, std::int32_t pid);

// The platform's cropper for the core zoom tool.
std::shared_ptr<core::ZoomCropper> make_zoom_cropper();

}  // namespace kiv::platform::capture
