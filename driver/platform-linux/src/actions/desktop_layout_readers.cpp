#include "actions/desktop_layout_readers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "capture/x11_image.hpp"
#include "compositor/niri.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "wayland/wayland_client.hpp"

namespace kiv::platform::actions {
namespace {

using namespace std::chrono_literals;

// The union of the outputs' rectangles; the caller has checked there is one.
void take_union(DesktopLayout& layout, std::int64_t& w, std::int64_t& h) {
  std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const auto& o : layout.outputs) {
    x0 = std::min<std::int64_t>(x0, o.x);
    y0 = std::min<std::int64_t>(y0, o.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{o.x} + o.width);
    y1 = std::max<std::int64_t>(y1, std::int64_t{o.y} + o.height);
  }
  layout.x = static_cast<std::int32_t>(x0);
  layout.y = static_cast<std::int32_t>(y0);
  w = x1 - x0;
  h = y1 - y0;
}

}  // namespace

Result<DesktopLayout> niri_desktop_layout_of(const compositor::NiriLayoutSnapshot& snapshot) {
  DesktopLayout layout;
  layout.scale = 0;
  for (const auto& [name, output] : snapshot.outputs) {  // byte order of the names
    if (!output.logical) continue;
    if (!output.current_mode || *output.current_mode >= output.modes.size())
      return fail("niri output " + name + " has no current mode");
    const auto& l = *output.logical;
    if (l.width == 0 || l.height == 0 || l.width > 0x7fffffffu || l.height > 0x7fffffffu) continue;
    layout.outputs.push_back(
        LayoutOutput{name, l.x, l.y, static_cast<std::int32_t>(l.width), static_cast<std::int32_t>(l.height)});
    layout.scale = std::max(layout.scale, l.scale);
  }
  if (layout.outputs.empty()) return fail("niri has no enabled output");
  std::int64_t w = 0, h = 0;
  take_union(layout, w, h);
  if (w > capture::kMaxEdge || h > capture::kMaxEdge)
    return fail("niri's outputs span " + std::to_string(w) + "x" + std::to_string(h) +
                " logical pixels, too large for one desktop frame");
  layout.width = static_cast<std::int32_t>(w);
  layout.height = static_cast<std::int32_t>(h);
  return layout;
}

Result<DesktopLayout> niri_desktop_layout() {
  auto snapshot = compositor::niri_layout_snapshot(session::action_deadline_after(1s));
  if (!snapshot) return fail(snapshot.error());
  return niri_desktop_layout_of(*snapshot);
}

Result<std::optional<DesktopLayout>> read_logical_output_layout() {
  auto client = wayland::WaylandClient::connect(session::action_deadline_after(1s), true);
  if (!client) return fail(client.error());
  if (!(*client)->has_xdg_output()) return std::optional<DesktopLayout>{};
  DesktopLayout layout;
  for (const auto& o : (*client)->outputs()) {
    if (!o.logical_known || o.width <= 0 || o.height <= 0) continue;
    layout.outputs.push_back(LayoutOutput{o.output_name, o.x, o.y, o.width, o.height});
    layout.scale = std::max<double>(layout.scale, o.scale);
  }
  if (layout.outputs.empty()) return std::optional<DesktopLayout>{};
  std::int64_t w = 0, h = 0;
  take_union(layout, w, h);
  if (w > 0x7fffffff || h > 0x7fffffff)
    return fail("the Wayland outputs span " + std::to_string(w) + "x" + std::to_string(h) +
                " logical pixels, too large for one desktop frame");
  layout.width = static_cast<std::int32_t>(w);
  layout.height = static_cast<std::int32_t>(h);
  return std::optional<DesktopLayout>{std::move(layout)};
}

Result<std::optional<DesktopLayout>> session_desktop_layout() {
  const auto s = session::cached_wayland_session();
  if (!s.native()) return std::optional<DesktopLayout>{};
  if (compositor::wayland_native_input_active()) {
    auto layout = niri_desktop_layout();
    if (!layout) return fail(layout.error());
    return std::optional<DesktopLayout>{std::move(*layout)};
  }
  if (s.compositor == session::Compositor::hyprland) {
    auto layout = hyprland_current_layout();
    if (!layout) return fail(layout.error());
    return std::optional<DesktopLayout>{std::move(*layout)};
  }
  return read_logical_output_layout();
}

}  // namespace kiv::platform::actions
