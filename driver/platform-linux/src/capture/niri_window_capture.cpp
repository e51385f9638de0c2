#include "capture/niri_window_capture.hpp"

#include <cmath>
#include <cstring>
#include <thread>

#include "capture/display_hint.hpp"
#include "capture/triangle_resize.hpp"

namespace kiv::platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kChanging = "the niri window or its output is still changing";

double round_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

std::optional<PixelRect> logical_to_physical_rect(double x, double y, double width, double height) {
  const double rx = round_away(x), ry = round_away(y), rw = round_away(width), rh = round_away(height);
  constexpr double kMin = -2147483648.0, kMax = 2147483647.0;
  if (!(rx >= kMin && rx <= kMax && ry >= kMin && ry <= kMax)) return std::nullopt;
  if (!(rw >= 1 && rw <= kMax && rh >= 1 && rh <= kMax)) return std::nullopt;
  if (rw * rh > 67108864.0) return std::nullopt;
  return PixelRect{static_cast<std::int32_t>(rx), static_cast<std::int32_t>(ry), static_cast<std::uint32_t>(rw),
                   static_cast<std::uint32_t>(rh)};
}

Expected<RgbaImage, std::string> crop_to_rect(const RgbaImage& image, const PixelRect& r, const std::string& label) {
  const std::uint32_t x = r.x < 0 ? 0 : static_cast<std::uint32_t>(r.x);
  const std::uint32_t y = r.y < 0 ? 0 : static_cast<std::uint32_t>(r.y);
  if (x >= image.width || y >= image.height)
    return unexpected(label + " origin (" + std::to_string(x) + "," + std::to_string(y) +
                      ") is outside captured output " + std::to_string(image.width) + "x" +
                      std::to_string(image.height));
  const std::uint32_t w = std::min(r.width, image.width - x), h = std::min(r.height, image.height - y);
  if (w == 0 || h == 0) return unexpected(label + " has empty capture geometry");
  return core::image::crop(image, x, y, w, h);
}

Expected<RgbaImage, std::string> orient_niri_copy(RgbaImage image, std::uint32_t code) {
  if (code <= 3) return rotate_by_output_transform(std::move(image), static_cast<std::int32_t>(code));
  if (code == 4 || code == 6) {
    RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(image.pixels.size())};
    const std::size_t row = static_cast<std::size_t>(image.width) * 4;
    for (std::uint32_t yy = 0; yy < image.height; ++yy)
      for (std::uint32_t xx = 0; xx < image.width; ++xx) {
        const std::uint32_t sx = code == 4 ? image.width - 1 - xx : xx;
        const std::uint32_t sy = code == 6 ? image.height - 1 - yy : yy;
        std::memcpy(&out.pixels[yy * row + xx * 4], &image.pixels[sy * row + sx * 4], 4);
      }
    return out;
  }
  return unexpected("niri output transform " + std::to_string(code) + " is not supported for capture");
}

Expected<RgbaImage, std::string> niri_window_from_output(std::uint64_t window, const NiriWindowSources& sources,
                                                         Clock::time_point deadline) {
  const auto limit = std::min(deadline, Clock::now() + std::chrono::seconds(1));
  if (Clock::now() >= limit) return unexpected(std::string(kChanging));
  auto previous = sources.sample(limit);
  if (!previous) return unexpected(previous.error());
  std::optional<NiriWindowSample> stable;
  for (int taken = 1; taken < 5; ++taken) {
    if (Clock::now() + std::chrono::milliseconds(30) > limit) return unexpected(std::string(kChanging));
    sources.sleep(std::chrono::milliseconds(30));
    if (Clock::now() > limit) return unexpected(std::string(kChanging));
    auto next = sources.sample(limit);
    if (!next) return unexpected(next.error());
    if (*next == *previous) {
      stable = std::move(*next);
      break;
    }
    previous = std::move(next);
  }
  if (!stable) return unexpected(std::string(kChanging));

  auto copy = sources.capture_output(stable->output_name);
  if (!copy) return unexpected(copy.error());
  auto after = sources.sample(std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  if (!after) return unexpected(after.error());
  if (!(*after == *stable)) return unexpected(std::string("the niri window or its output changed during capture"));
  if (copy->output_name != stable->output_name)
    return unexpected("the display capture copied output " + copy->output_name + ", not the window's output " +
                      stable->output_name);
  if (copy->transform != stable->transform)
    return unexpected("the capture was oriented for output transform " + std::to_string(copy->transform) +
                      ", but the window's output has " + std::to_string(stable->transform));
  if (copy->image.width != stable->expected_width || copy->image.height != stable->expected_height)
    return unexpected("the capture is " + std::to_string(copy->image.width) + "x" + std::to_string(copy->image.height) +
                      " pixels, but niri reports " + std::to_string(stable->expected_width) + "x" +
                      std::to_string(stable->expected_height) + " for output " + stable->output_name);
  auto cropped = crop_to_rect(copy->image, stable->crop, "niri window " + std::to_string(window));
  if (!cropped) return cropped;
  if (stable->window_width == 0 || stable->window_height == 0 ||
      (cropped->width == stable->window_width && cropped->height == stable->window_height))
    return cropped;
  return resize_triangle(*cropped, stable->window_width, stable->window_height);
}

}  // namespace kiv::platform::capture
