#include "walk/hyprland_layout.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "compositor/hyprland.hpp"

namespace kiv::platform::walk {

namespace {

constexpr std::uint64_t kMaxArea = 67108865;  // 2^26 + 1

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

Result<HyprlandOutput> logical_output(const HyprlandMonitor& m) {
  if (!std::isfinite(m.scale) || m.scale <= 0) return fail("invalid Hyprland display scale");
  if (m.transform > 3 || m.transform < 0) return fail("Hyprland display identity requires unflipped outputs");
  if (m.width == 0 || m.height == 0 || std::uint64_t{m.width} * m.height >= kMaxArea) {
    return fail("invalid Hyprland display dimensions");
  }
  double w = m.width, h = m.height;
  if (m.transform == 1 || m.transform == 3) std::swap(w, h);
  std::int64_t lw = round_half_away(w / m.scale);
  std::int64_t lh = round_half_away(h / m.scale);
  if (lw < 1 || lh < 1 || lw > 4294967295LL || lh > 4294967295LL ||
      static_cast<std::uint64_t>(lw) * static_cast<std::uint64_t>(lh) >= kMaxArea) {
    return fail("invalid Hyprland logical display dimensions");
  }
  return HyprlandOutput{m.name, m.x, m.y, static_cast<std::uint32_t>(lw), static_cast<std::uint32_t>(lh)};
}

}  // namespace

Result<std::vector<HyprlandMonitor>> parse_hyprland_monitors(const std::string& json) {
  try {
    auto v = nlohmann::json::parse(json);
    if (!v.is_array()) return fail("unreadable Hyprland monitor list: not an array");
    std::vector<HyprlandMonitor> out;
    for (const auto& m : v) {
      HyprlandMonitor h;
      h.name = m.value("name", std::string());
      h.x = m.value("x", 0);
      h.y = m.value("y", 0);
      h.width = m.value("width", 0u);
      h.height = m.value("height", 0u);
      h.scale = m.value("scale", 1.0);
      h.transform = m.value("transform", 0);
      h.disabled = m.value("disabled", false);
      h.mirror_of = m.value("mirrorOf", std::string());
      h.dpms_status = m.value("dpmsStatus", true);
      out.push_back(std::move(h));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("unreadable Hyprland monitor list: ") + e.what());
  }
}

Result<HyprlandLayout> hyprland_desktop_layout(std::vector<HyprlandMonitor> monitors) {
  std::erase_if(monitors, [](const HyprlandMonitor& m) {
    return m.disabled || !(m.mirror_of.empty() || m.mirror_of == "none");
  });
  if (std::any_of(monitors.begin(), monitors.end(), [](const HyprlandMonitor& m) { return m.dpms_status; })) {
    std::erase_if(monitors, [](const HyprlandMonitor& m) { return !m.dpms_status; });
  }
  if (monitors.empty()) return fail("Hyprland has no enabled output: every monitor is disabled or mirrors another");
  HyprlandLayout layout;
  layout.largest_scale = 0;
  for (const auto& m : monitors) {
    if (monitors.size() > 1 && m.transform != 0) return fail("Hyprland multi-monitor desktops require unrotated outputs");
    auto out = logical_output(m);
    if (!out) return fail(out.error());
    layout.outputs.push_back(*out);
    if (!std::isnan(m.scale)) layout.largest_scale = std::max(layout.largest_scale, m.scale);
  }
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& o : layout.outputs) {
    left = std::min<std::int64_t>(left, o.x);
    top = std::min<std::int64_t>(top, o.y);
    right = std::max<std::int64_t>(right, std::int64_t{o.x} + o.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{o.y} + o.height);
  }
  const std::int64_t w = right - left, h = bottom - top;
  if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX || static_cast<std::uint64_t>(w * h) >= kMaxArea) {
    return fail("invalid display dimensions: " + std::to_string(w) + "x" + std::to_string(h));
  }
  layout.x = static_cast<std::int32_t>(left);
  layout.y = static_cast<std::int32_t>(top);
  layout.width = static_cast<std::uint32_t>(w);
  layout.height = static_cast<std::uint32_t>(h);
  return layout;
}

Result<HyprlandDesktopSize> hyprland_desktop_size() {
  auto reply = compositor::hyprland_request("j/monitors");
  if (!reply) return fail(reply.error());
  auto monitors = parse_hyprland_monitors(*reply);
  if (!monitors) return fail(monitors.error());
  auto layout = hyprland_desktop_layout(std::move(*monitors));
  if (!layout) return fail(layout.error());
  return HyprlandDesktopSize{layout->width, layout->height, layout->largest_scale};
}

}  // namespace kiv::platform::walk
