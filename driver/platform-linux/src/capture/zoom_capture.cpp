#include "capture/zoom_capture.hpp"

#include <algorithm>
#include <cmath>

#include "capture/window_capture.hpp"

namespace kiv::platform::capture {
namespace {

constexpr std::uint32_t kMaxZoomWidth = 500;

// Truncates toward zero; negative and NaN give 0; saturates at 2^32 - 1.
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

class LinuxZoomCropper final : public core::ZoomCropper {
 public:
  Expected<core::ZoomCrop, std::string> crop(std::uint64_t window_id, double x1, double y1, double x2,
                                             double y2) override {
    auto z = zoom_capture_task(window_id, x1, y1, x2, y2);
    if (!z) return unexpected(z.error());
    core::ZoomCrop out;
    out.jpeg = std::move(z->jpeg);
    out.width = z->width;
    out.height = z->height;
    out.origin_x = z->origin_x;
    out.origin_y = z->origin_y;
    out.zoom_factor = z->scale;
    return out;
  }
};

}  // namespace

Expected<ZoomCapture, std::string> zoom_from_picture(const RgbaImage& picture, double x1, double y1, double x2,
                                                     double y2) {
  const std::uint32_t W = picture.width, H = picture.height;
  const double pad_x = 0.2 * std::max(x2 - x1, 1.0);
  const double pad_y = 0.2 * std::max(y2 - y1, 1.0);
  const std::uint32_t left = std::min(to_u32(std::max(x1 - pad_x, 0.0)), W);
  const std::uint32_t top = std::min(to_u32(std::max(y1 - pad_y, 0.0)), H);
  const std::uint32_t right = std::min(to_u32(std::max(std::min(x2 + pad_x, static_cast<double>(W)), 0.0)), W);
  const std::uint32_t bottom = std::min(to_u32(std::max(std::min(y2 + pad_y, static_cast<double>(H)), 0.0)), H);
  std::uint32_t cut_w = right > left ? right - left : 0;
  std::uint32_t cut_h = bottom > top ? bottom - top : 0;
  if (cut_w == 0) cut_w = 1;
  if (cut_h == 0) cut_h = 1;
  RgbaImage cut = core::image::crop(picture, left, top, cut_w, cut_h);
  if (cut.empty()) return unexpected(std::string("the zoom region lies outside the captured window"));
  if (cut.width > kMaxZoomWidth) {
    const auto h = static_cast<std::uint32_t>(
        std::max(1.0, std::round(static_cast<double>(cut.height) * kMaxZoomWidth / cut.width)));
    cut = core::image::resize_lanczos3(cut, kMaxZoomWidth, h);
  }
  auto jpeg = core::image::encode_rgb_jpeg(cut, 75);
  if (!jpeg) return unexpected(jpeg.error());
  ZoomCapture z;
  z.jpeg = std::move(*jpeg);
  z.origin_x = left;
  z.origin_y = top;
  z.scale = static_cast<double>(cut_w) / cut.width;
  z.width = cut.width;
  z.height = cut.height;
  return z;
}

Expected<ZoomCapture, std::string> zoom_capture_task(std::uint64_t window, double x1, double y1, double x2,
                                                     double y2) {
  auto picture = capture_window_rgba(window, std::nullopt);
  if (!picture) return unexpected(picture.error());
  return zoom_from_picture(*picture, x1, y1, x2, y2);
}

std::shared_ptr<core::ZoomCropper> make_zoom_cropper() { return std::make_shared<LinuxZoomCropper>(); }

}  // namespace kiv::platform::capture
