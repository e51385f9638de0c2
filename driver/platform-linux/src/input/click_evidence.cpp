#include "input/click_evidence.hpp"

#include <algorithm>
#include <cstdlib>

#include "session/action_scope.hpp"

namespace kiv::platform::input {
namespace {

constexpr std::int32_t kHalfSide = 120;
constexpr std::int32_t kIgnoredCentre = 32;
constexpr int kChannelChange = 24;

std::optional<xcb_window_t> input_focus(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_get_input_focus(conn.get()), xcb_get_input_focus_reply, "GetInputFocus");
  if (!r) return std::nullopt;
  return (*r)->focus;
}

}  // namespace

std::optional<PointRegion> capture_point_region(const x11::XConnection& conn, std::int32_t x, std::int32_t y) {
  const std::int32_t w = conn.screen()->width_in_pixels, h = conn.screen()->height_in_pixels;
  if (w <= 0 || h <= 0) return std::nullopt;
  const std::int32_t x0 = std::clamp(x - kHalfSide, 0, w - 1), x1 = std::clamp(x + kHalfSide, x0 + 1, w);
  const std::int32_t y0 = std::clamp(y - kHalfSide, 0, h - 1), y1 = std::clamp(y + kHalfSide, y0 + 1, h);
  const auto width = static_cast<std::uint32_t>(x1 - x0), height = static_cast<std::uint32_t>(y1 - y0);
  auto image = conn.reply(xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), static_cast<std::int16_t>(x0),
                                        static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(width),
                                        static_cast<std::uint16_t>(height), 0xffffffffu),
                          xcb_get_image_reply, "GetImage");
  if (!image || (*image)->depth < 24) return std::nullopt;
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image->get()));
  if (length < static_cast<std::size_t>(width) * height * 4) return std::nullopt;
  PointRegion r;
  r.pixels.assign(reinterpret_cast<const char*>(xcb_get_image_data(image->get())), length);
  r.width = width;
  r.height = height;
  return r;
}

std::optional<double> region_change_percent(const PointRegion& before, const PointRegion& after) {
  if (before.width == 0 || before.height == 0 || before.width != after.width || before.height != after.height ||
      before.pixels.size() != after.pixels.size() ||
      before.pixels.size() < static_cast<std::size_t>(before.width) * before.height * 4)
    return std::nullopt;
  const std::int64_t cx = before.width / 2, cy = before.height / 2;
  std::uint64_t counted = 0, changed = 0;
  for (std::uint32_t row = 0; row < before.height; ++row) {
    for (std::uint32_t col = 0; col < before.width; ++col) {
      if (std::llabs(static_cast<std::int64_t>(col) - cx) <= kIgnoredCentre &&
          std::llabs(static_cast<std::int64_t>(row) - cy) <= kIgnoredCentre)
        continue;
      ++counted;
      const std::size_t at = (static_cast<std::size_t>(row) * before.width + col) * 4;
      for (int b = 0; b < 3; ++b) {
        const int d = static_cast<unsigned char>(before.pixels[at + b]) - static_cast<unsigned char>(after.pixels[at + b]);
        if (std::abs(d) > kChannelChange) {
          ++changed;
          break;
        }
      }
    }
  }
  if (counted == 0) return std::nullopt;
  return static_cast<double>(changed) * 100.0 / static_cast<double>(counted);
}

std::optional<ForeignWindowAtPoint> foreign_window_at_point(std::optional<std::uint32_t> target_pid, std::int32_t x,
                                                            std::int32_t y) {
  const auto listed = x11::x11_list_windows(std::nullopt);
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (!it->is_on_screen || it->width <= 0 || it->height <= 0) continue;
    if (x < it->x || y < it->y || x - it->x >= it->width || y - it->y >= it->height) continue;
    if (!it->pid || (target_pid && *target_pid == *it->pid)) return std::nullopt;
    ForeignWindowAtPoint f;
    f.window = it->window_id;
    f.pid = *it->pid;
    f.title = it->title;
    for (const auto& w : listed)
      if (w.pid == it->pid) f.process_windows.push_back(w.window_id);
    return f;
  }
  return std::nullopt;
}

ClickBefore observe_before_click(const x11::XConnection& conn, std::optional<std::uint32_t> target_pid,
                                 std::int32_t x, std::int32_t y) {
  ClickBefore b;
  b.active = x11::root_active_window(conn);
  b.focus = input_focus(conn).value_or(0);
  b.region = capture_point_region(conn, x, y);
  b.popups = x11::list_popup_windows();
  return b;
}

ClickEvidence gather_click_evidence(const x11::XConnection& conn, const ClickBefore& before, std::int32_t x,
                                    std::int32_t y) {
  (void)conn.sync();
  session::sleep_within_action(std::chrono::milliseconds(250));
  ClickEvidence e;
  e.x = x;
  e.y = y;
  if (before.region) {
    if (auto after = capture_point_region(conn, x, y)) e.region_change = region_change_percent(*before.region, *after);
  }
  for (auto& p : x11::list_popup_windows()) {
    const bool known = std::any_of(before.popups.begin(), before.popups.end(),
                                   [&](const x11::PopupWindow& q) { return q.window == p.window; });
    if (!known) e.appeared_popups.push_back(std::move(p));
  }
  if (before.foreign) {
    ForeignFollowUp f;
    f.window = before.foreign->window;
    f.pid = before.foreign->pid;
    f.title_before = before.foreign->title;
    if (auto info = x11::x11_window_info(f.window)) f.title_now = info->title;
    for (const auto& w : x11::x11_list_windows(f.pid)) {
      if (!w.is_on_screen) continue;
      const auto& had = before.foreign->process_windows;
      if (std::find(had.begin(), had.end(), w.window_id) == had.end()) f.appeared.emplace_back(w.window_id, w.title);
    }
    e.foreign = std::move(f);
  }
  (void)conn.sync();
  e.focus_unchanged = x11::root_active_window(conn) == before.active && input_focus(conn).value_or(0) == before.focus;
  return e;
}

}  // namespace kiv::platform::input
