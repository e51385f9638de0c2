#include "capture/hyprland_grim.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <limits>

#include "capture/child_run.hpp"

namespace kiv::platform::capture {
namespace {

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - b;
  if (d > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (d < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

// Copies `image` onto `canvas` at (x, y); what falls outside is left out.
void place(RgbaImage& canvas, const RgbaImage& image, std::int32_t x, std::int32_t y) {
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const std::int64_t cy = static_cast<std::int64_t>(y) + row;
    if (cy < 0 || cy >= canvas.height) continue;
    const std::int64_t from = std::max<std::int64_t>(0, -static_cast<std::int64_t>(x));
    const std::int64_t to = std::min<std::int64_t>(image.width, static_cast<std::int64_t>(canvas.width) - x);
    if (to <= from) continue;
    std::memcpy(&canvas.pixels[(static_cast<std::size_t>(cy) * canvas.width + static_cast<std::size_t>(x + from)) * 4],
                &image.pixels[(static_cast<std::size_t>(row) * image.width + static_cast<std::size_t>(from)) * 4],
                static_cast<std::size_t>(to - from) * 4);
  }
}

}  // namespace

Expected<RgbaImage, std::string> capture_hyprland_desktop_with_grim(const walk::HyprlandLayout& layout) {
  RgbaImage canvas{layout.width, layout.height,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(layout.width) * layout.height * 4, 0)};
  for (const auto& output : layout.outputs) {
    // A bounded run with a cleaned environment: grim needs only the display.
    auto run = run_child({"grim", "-t", "png", "-l", "0", "-o", output.name, "-"},
                         {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "HYPRLAND_INSTANCE_SIGNATURE"},
                         std::chrono::seconds(10));
    if (run.end == ChildOutcome::End::spawn_failed)
      return unexpected("grim is required for multi-monitor Hyprland desktop capture: " + run.err);
    if (run.end != ChildOutcome::End::exited || run.code != 0 || run.out.empty())
      return unexpected("grim could not capture output " + output.name + ": " + stderr_excerpt(run.err));
    auto image = core::image::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(run.out.data()), run.out.size()), 536870912);
    if (!image) return unexpected(image.error());
    if (image->width != output.width || image->height != output.height) {
      const double sx = output.width ? static_cast<double>(image->width) / output.width : 0;
      const double sy = output.height ? static_cast<double>(image->height) / output.height : 0;
      if (output.width == 0 || output.height == 0 || std::fabs(sx - sy) > 0.01)
        return unexpected("output " + output.name + " captured at " + std::to_string(image->width) + "x" +
                          std::to_string(image->height) + ", which does not scale uniformly to its " +
                          std::to_string(output.width) + "x" + std::to_string(output.height) + " logical size");
      *image = core::image::resize_lanczos3(*image, output.width, output.height);
    }
    place(canvas, *image, saturating_sub(output.x, layout.x), saturating_sub(output.y, layout.y));
  }
  return canvas;
}

}  // namespace kiv::platform::capture
