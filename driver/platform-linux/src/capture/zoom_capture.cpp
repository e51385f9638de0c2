#include "capture/zoom_capture.hpp"

#include <algorithm>
#include <cmath>

#include "capture/window_capture.hpp"
#include "compositor/sway_ipc.hpp"
#include "x11/windows.hpp"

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
  std::optional<std::string> owner_problem(std::uint64_t window_id, std::int32_t pid) override {
    return zoom_owner_problem(window_id, pid);
  }
  Expected<core::ZoomCrop, std::string> crop(std::uint64_t window_id, double x1, double y1, double x2,
                                             double y2) override {
    return crop_expecting(window_id, x1, y1, x2, y2, 0, 0);
  }
  Expected<core::ZoomCrop, std::string> crop_expecting(std::uint64_t window_id, double x1, double y1, double x2,
                                                       double y2, double expected_width,
                                                       double expected_height) override {
    auto z = zoom_capture_task(window_id, x1, y1, x2, y2, expected_width, expected_height);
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

std::optional<std::string> zoom_owner_problem(std::uint64_t window, std::int32_t pid) {
  const std::string id = std::to_string(window);
  auto owner_mismatch = [&](std::optional<std::int64_t> owner) -> std::optional<std::string> {
    if (!owner) return "the owner of window " + id + " cannot be proven";
    if (*owner != pid)
      return "window " + id + " belongs to process " + std::to_string(*owner) + ", not " + std::to_string(pid);
    return std::nullopt;
  };
  // The proof follows the route that captures the window: the first of the
  // session's routes that this build serves.
  for (auto route : window_capture_routes(session::cached_wayland_session())) {
    switch (route) {
      case WindowCaptureRoute::X11Chain: {
        auto owner = x11::x11_window_pid(window);
        return owner_mismatch(owner ? std::optional<std::int64_t>(*owner) : std::nullopt);
      }
      case WindowCaptureRoute::SwayCrop: {
        auto w = compositor::sway_window_by_id(static_cast<std::int64_t>(window));
        return owner_mismatch(w && w->pid > 0 ? std::optional<std::int64_t>(w->pid) : std::nullopt);
      }
      default:
        continue;
    }
  }
  return std::string(no_route_message("window capture"));
}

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

std::optional<std::string> zoom_size_problem(std::uint64_t window, const RgbaImage& picture, double expected_width,
                                             double expected_height) {
  if (!(expected_width > 0) || !(expected_height > 0)) return std::nullopt;
  // The snapshot's size went through a downscale and back: a pixel of
  // rounding either way is the same window.
  if (std::fabs(picture.width - expected_width) <= 1.0 && std::fabs(picture.height - expected_height) <= 1.0)
    return std::nullopt;
  return "window " + std::to_string(window) + " is now " + std::to_string(picture.width) + "x" +
         std::to_string(picture.height) + " pixels, not the " + std::to_string(std::lround(expected_width)) + "x" +
         std::to_string(std::lround(expected_height)) +
         " of its last get_window_state screenshot; call get_window_state again before zooming";
}

Expected<ZoomCapture, std::string> zoom_capture_task(std::uint64_t window, double x1, double y1, double x2,
                                                     double y2, double expected_width, double expected_height) {
  auto picture = capture_window_rgba(window, std::nullopt);
  if (!picture) return unexpected(picture.error());
  if (auto problem = zoom_size_problem(window, *picture, expected_width, expected_height))
    return unexpected(std::move(*problem));
  return zoom_from_picture(*picture, x1, y1, x2, y2);
}

std::shared_ptr<core::ZoomCropper> make_zoom_cropper() { return std::make_shared<LinuxZoomCropper>(); }

}  // namespace kiv::platform::capture
