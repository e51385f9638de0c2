#include "capture/niri_window_capture.hpp"

#include <cmath>
#include <cstring>
#include <thread>

#include "capture/display_hint.hpp"
#include "capture/triangle_resize.hpp"
#include "capture/wlr_screencopy.hpp"
#include "session/action_deadline.hpp"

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

Expected<compositor::NiriWindowState, std::string> prove_niri_window(const compositor::NiriLayoutSnapshot& snapshot,
                                                                    std::uint64_t window,
                                                                    std::optional<std::uint32_t> owner_pid) {
  auto w = compositor::niri_window_by_id(snapshot, window);
  if (!w) return unexpected(std::string("niri reports no such window; refresh list_windows"));
  if (owner_pid && (!w->pid || static_cast<std::uint32_t>(*w->pid) != *owner_pid))
    return unexpected(std::string("niri reports the window belongs to a different process"));
  return std::move(*w);
}

Expected<NiriWindowSample, std::string> sample_from_snapshot(const compositor::NiriLayoutSnapshot& snapshot,
                                                             std::uint64_t window,
                                                             std::optional<std::uint32_t> owner_pid) {
  auto proof = prove_niri_window(snapshot, window, owner_pid);
  if (!proof) return unexpected(proof.error());
  if (const auto* reason = std::get_if<compositor::NiriPlacement>(&proof->placement))
    return unexpected(std::string(compositor::niri_placement_text(*reason)));
  const auto& g = std::get<compositor::NiriWindowGeometry>(proof->placement);
  auto out = snapshot.outputs.find(g.output);
  if (out == snapshot.outputs.end()) return unexpected(std::string("niri reports no output for the window"));
  if (!out->second.logical) return unexpected(std::string("the window's output is not enabled"));
  const auto& logical = *out->second.logical;
  const auto& r = g.frame;
  const auto& o = g.output_rect;
  if (std::int64_t{r.x} < o.x || std::int64_t{r.y} < o.y ||
      std::int64_t{r.x} + r.width > std::int64_t{o.x} + o.width ||
      std::int64_t{r.y} + r.height > std::int64_t{o.y} + o.height)
    return unexpected(std::string("the window extends past its output's edge"));
  const auto [px, py] = g.exact_position;
  for (const auto& f : g.overlapping_floating) {
    // niri reports no stacking among floating windows: any overlap (not a
    // shared edge) could put the other window's pixels in the crop.
    if (px + r.width > f.x && f.x + f.width > px && py + r.height > f.y && f.y + f.height > py)
      return unexpected(std::string("another floating window overlaps it, and niri reports no stacking order"));
  }
  const auto& modes = out->second.modes;
  if (!out->second.current_mode || *out->second.current_mode >= modes.size())
    return unexpected(std::string("niri reports no current mode for the output"));
  const auto mode = modes[*out->second.current_mode];
  auto code = compositor::parse_niri_transform(logical.transform);
  if (!code) return unexpected(std::string("unknown niri output transform"));
  const double scale = logical.scale;
  auto crop = logical_to_physical_rect((px - logical.x) * scale, (py - logical.y) * scale, r.width * scale,
                                       r.height * scale);
  if (!crop) return unexpected(std::string("invalid niri window geometry"));
  NiriWindowSample sample;
  sample.output_name = g.output;
  sample.crop = *crop;
  sample.output_rect = {o.x, o.y, o.width, o.height};
  sample.scale = scale;
  const bool quarter = (*code & 1) != 0;
  sample.expected_width = quarter ? mode.second : mode.first;
  sample.expected_height = quarter ? mode.first : mode.second;
  sample.window_width = r.width;
  sample.window_height = r.height;
  sample.transform = *code;
  return sample;
}

Expected<NiriWindowSample, std::string> sample_niri_window(std::uint64_t window, std::optional<std::uint32_t> owner_pid,
                                                           Clock::time_point deadline) {
  auto snapshot = compositor::niri_layout_snapshot(deadline);
  if (!snapshot) return unexpected(snapshot.error().message());
  return sample_from_snapshot(*snapshot, window, owner_pid);
}

Expected<std::map<std::string, std::uint32_t>, std::string> niri_output_transforms() {
  auto snapshot = compositor::niri_layout_snapshot(session::action_deadline_after(std::chrono::seconds(1)));
  if (!snapshot) return unexpected(snapshot.error().message());
  std::map<std::string, std::uint32_t> out;
  for (const auto& [name, output] : snapshot->outputs) {
    if (!output.logical) continue;
    auto code = compositor::parse_niri_transform(output.logical->transform);
    if (!code) return unexpected(code.error().message());
    out.emplace(name, *code);
  }
  return out;
}

Expected<NiriOutputCapture, std::string> capture_niri_output(const std::optional<std::string>& output) {
  auto before = niri_output_transforms();
  if (!before) return unexpected(before.error());
  // The raw frame: niri's own transform, proven unchanged across the copy,
  // turns it upright.
  auto copy = capture_output_wlr_screencopy(output, false);
  if (!copy) return unexpected(copy.error());
  if (!copy->name)
    return unexpected(std::string("niri capture needs the wl_output name (wl_output v4) of the copied output"));
  const std::string& name = *copy->name;
  auto after = niri_output_transforms();
  if (!after) return unexpected(after.error());
  auto now = after->find(name);
  if (now == after->end()) return unexpected("niri reports no enabled output " + name);
  auto then = before->find(name);
  if (then == before->end() || then->second != now->second)
    return unexpected("the transform of niri output " + name + " changed during capture");
  auto upright = orient_niri_copy(std::move(copy->image), now->second);
  if (!upright) return unexpected(upright.error());
  return NiriOutputCapture{std::move(*upright), name, now->second};
}

Expected<RgbaImage, std::string> capture_niri_desktop() {
  auto snapshot = compositor::niri_layout_snapshot(session::action_deadline_after(std::chrono::seconds(1)));
  if (!snapshot) return unexpected(snapshot.error().message());
  std::vector<std::pair<std::string, compositor::NiriIpcLogical>> outputs;  // name order
  for (const auto& [name, output] : snapshot->outputs)
    if (output.logical) outputs.emplace_back(name, *output.logical);
  if (outputs.size() < 2) {
    auto copy = capture_niri_output(std::nullopt);
    if (!copy) return unexpected(copy.error());
    return std::move(copy->image);
  }
  std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const auto& [name, l] : outputs) {
    if (l.width == 0 || l.height == 0) return unexpected(std::string("invalid niri output geometry"));
    x0 = std::min<std::int64_t>(x0, l.x);
    y0 = std::min<std::int64_t>(y0, l.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{l.x} + l.width);
    y1 = std::max<std::int64_t>(y1, std::int64_t{l.y} + l.height);
  }
  if (x1 - x0 > kMaxEdge || y1 - y0 > kMaxEdge)
    return unexpected("niri's outputs span " + std::to_string(x1 - x0) + "x" + std::to_string(y1 - y0) +
                      " logical pixels, too large for one desktop frame");
  RgbaImage canvas = core::image::filled(static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0), 0,
                                         0, 0, 0);
  for (const auto& [name, l] : outputs) {
    auto copy = capture_niri_output(name);
    if (!copy) return unexpected(copy.error());
    RgbaImage image = std::move(copy->image);
    if (image.width != l.width || image.height != l.height) {
      const double sx = static_cast<double>(image.width) / l.width, sy = static_cast<double>(image.height) / l.height;
      if (std::abs(sx - sy) > 0.01)
        return unexpected("output " + name + " captured at " + std::to_string(image.width) + "x" +
                          std::to_string(image.height) + ", which does not scale uniformly to its " +
                          std::to_string(l.width) + "x" + std::to_string(l.height) + " logical size");
      image = core::image::resize_lanczos3(image, l.width, l.height);
    }
    core::image::blit(canvas, image, l.x - x0, l.y - y0);
  }
  return canvas;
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
