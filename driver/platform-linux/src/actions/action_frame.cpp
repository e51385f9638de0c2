#include "actions/action_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "actions/desktop_layout_readers.hpp"
#include "atspi/native/element_ops.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "session/wayland_session.hpp"
#include "tools/element_prechecks.hpp"
#include "tools/tool_frame.hpp"
#include "walk/element_screen_bounds.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::actions {
namespace {

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

bool native_hyprland() {
  const auto s = session::cached_wayland_session();
  return s.native() && s.compositor == session::Compositor::hyprland;
}

core::ElementRect rect_of(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return core::ElementRect{x, y, static_cast<std::uint32_t>(std::max(0, w)), static_cast<std::uint32_t>(std::max(0, h))};
}

std::optional<session::SessionWindow> find_session_window(std::uint64_t window) {
  for (auto& w : tools::list_session_windows(std::nullopt)) {
    if (w.window_id == window) return w;
  }
  return std::nullopt;
}

}  // namespace

std::string no_display_hint() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
    return " No display is configured: neither DISPLAY nor WAYLAND_DISPLAY is set.";
  return "";
}

Result<FrameSize> x11_root_screen_size() {
  auto conn = x11::XConnection::open();
  if (!conn) return fail(conn.error().message() + no_display_hint());
  const auto* screen = conn->screen();
  if (screen->width_in_pixels == 0 || screen->height_in_pixels == 0)
    return fail("X11 connected but reports a 0x0 root screen \xE2\x80\x94 no usable display geometry." +
                no_display_hint());
  return FrameSize{screen->width_in_pixels, screen->height_in_pixels};
}

Result<FrameSize> nonempty_frame(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0)
    return fail("desktop action frame is empty: " + std::to_string(width) + "x" + std::to_string(height));
  return FrameSize{width, height};
}

Result<FrameSize> desktop_action_frame(std::uint32_t width, std::uint32_t height) {
  if (!session::cached_wayland_session().native()) return nonempty_frame(width, height);
  // A desktop that announces no layout keeps the given size.
  auto layout = session_desktop_layout();
  if (!layout) return fail(layout.error());
  if (!*layout) return nonempty_frame(width, height);
  return nonempty_frame(static_cast<std::uint32_t>(std::max(0, (*layout)->width)),
                        static_cast<std::uint32_t>(std::max(0, (*layout)->height)));
}

Result<FrameOrigin> desktop_frame_origin() {
  auto layout = session_desktop_layout();
  if (!layout) return fail(layout.error());
  if (!*layout) return FrameOrigin{};
  return FrameOrigin{(*layout)->x, (*layout)->y};
}

std::pair<std::int32_t, std::int32_t> desktop_point_to_screen(FrameOrigin origin, std::int32_t x, std::int32_t y) {
  return {saturate(std::int64_t{x} + origin.x), saturate(std::int64_t{y} + origin.y)};
}

Result<std::pair<std::int32_t, std::int32_t>> desktop_point_on_screen(std::int32_t x, std::int32_t y) {
  auto origin = desktop_frame_origin();
  if (!origin) return fail(origin.error());
  return desktop_point_to_screen(*origin, x, y);
}

Result<std::pair<double, double>> wayland_desktop_point_in_window(std::uint64_t window, double x, double y) {
  auto origin = desktop_frame_origin();
  if (!origin) return fail(origin.error());
  const double sx = x + double(origin->x), sy = y + double(origin->y);
  if (window <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    if (auto sway = compositor::sway_window_by_id(static_cast<std::int64_t>(window))) {
      if (sway->width == 0 || sway->height == 0)
        return fail("Wayland window " + std::to_string(window) + " has no usable geometry");
      return std::make_pair(sx - (double(sway->x) + sway->content_x), sy - (double(sway->y) + sway->content_y));
    }
  }
  auto w = find_session_window(window);
  if (!w) return fail("the compositor does not list window " + std::to_string(window));
  if (w->width == 0 || w->height == 0) return fail("Wayland window " + std::to_string(window) + " has no usable geometry");
  return std::make_pair(sx - w->x, sy - w->y);
}

Result<DesktopLayout> hyprland_current_layout() {
  auto reply = compositor::hyprland_request("j/monitors");
  if (!reply) return fail(reply.error());
  auto monitors = walk::parse_hyprland_monitors(*reply);
  if (!monitors) return fail(monitors.error());
  auto layout = walk::hyprland_desktop_layout(std::move(*monitors));
  if (!layout) return fail(layout.error());
  DesktopLayout out;
  for (const auto& o : layout->outputs)
    out.outputs.push_back(LayoutOutput{o.name, o.x, o.y, static_cast<std::int32_t>(o.width),
                                       static_cast<std::int32_t>(o.height)});
  out.x = layout->x;
  out.y = layout->y;
  out.width = static_cast<std::int32_t>(layout->width);
  out.height = static_cast<std::int32_t>(layout->height);
  out.scale = layout->largest_scale;
  return out;
}

bool output_lists_equal(const std::vector<LayoutOutput>& a, const std::vector<LayoutOutput>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width || a[i].height != b[i].height ||
        a[i].name != b[i].name)
      return false;
  }
  return true;
}

bool desktop_layouts_equal(const DesktopLayout& a, const DesktopLayout& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.scale == b.scale &&
         output_lists_equal(a.outputs, b.outputs);
}

void shift_outputs_by_origin(std::int32_t origin_x, std::int32_t origin_y, std::vector<CapturedOutput>& outputs) {
  for (auto& o : outputs) {
    if (o.width == 0 || o.height == 0) continue;
    o.x = saturate(std::int64_t{o.x} - origin_x);
    o.y = saturate(std::int64_t{o.y} - origin_y);
  }
}

Result<std::pair<double, double>> encoded_frame_scale(std::uint32_t encoded_width, std::uint32_t encoded_height,
                                                      double desktop_width, double desktop_height) {
  if (encoded_width == 0 || encoded_height == 0)
    return fail("capture has an empty encoded frame: " + std::to_string(encoded_width) + "x" +
                std::to_string(encoded_height));
  const double sx = desktop_width / encoded_width, sy = desktop_height / encoded_height;
  const double area = sx * sy;
  if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(area) ||
      !(area > std::numeric_limits<double>::epsilon()))
    return fail("invalid capture parameter: the encoded frame cannot be scaled to the desktop");
  return std::make_pair(sx, sy);
}

Result<core::ElementRect> exact_window_frame(std::uint32_t pid, std::uint64_t window) {
  if (native_hyprland()) {
    auto c = compositor::hyprland_client_by_address(window);
    if (!c || c->pid < 0 || static_cast<std::uint32_t>(c->pid) != pid)
      return fail("window " + std::to_string(window) + " is not a window of pid " + std::to_string(pid));
    return rect_of(c->x, c->y, c->width, c->height);
  }
  if (session::cached_wayland_session().native()) {
    auto w = find_session_window(window);
    if (!w || w->pid != pid)
      return fail("window " + std::to_string(window) + " is not a window of pid " + std::to_string(pid));
    return rect_of(w->x, w->y, w->width, w->height);
  }
  auto owner = x11::x11_window_pid(window);
  if (!owner || *owner != pid)
    return fail("window " + std::to_string(window) + " is not a window of pid " + std::to_string(pid));
  auto r = x11::x11_window_position(window);
  if (!r) return fail("window " + std::to_string(window) + " has no readable geometry");
  return rect_of(r->x, r->y, r->width, r->height);
}

Result<core::ElementRect> process_window_frame(std::uint32_t pid) {
  auto windows = tools::list_session_windows(pid);
  if (windows.empty()) return fail("No windows for pid " + std::to_string(pid));
  const auto& w = windows.front();
  return rect_of(w.x, w.y, w.width, w.height);
}

Result<core::ElementRect> resolve_target_bounds(std::uint32_t pid, std::optional<std::uint64_t> window,
                                                const TargetDescription& target) {
  if (target.cached_bounds) return *target.cached_bounds;
  Result<core::ElementRect> bounds = fail(atspi::no_dbus_address_error());
  if (target.element)
    bounds = walk::cached_element_bounds(*target.element, pid, window.value_or(0), target.in_web_document);
  if (bounds) return bounds;
  if (!target.allow_window_fallback || bounds.error().kind() == ErrorKind::input_may_have_landed) return bounds;
  if (window) return exact_window_frame(pid, *window);
  if (native_hyprland()) {
    std::vector<compositor::HyprlandClient> mine;
    if (auto clients = compositor::hyprland_clients()) {
      for (auto& c : *clients) {
        if (c.pid >= 0 && static_cast<std::uint32_t>(c.pid) == pid) mine.push_back(c);
      }
    }
    if (mine.size() != 1) return fail("Hyprland bounds require an exact window for multi-window apps");
    return exact_window_frame(pid, mine.front().address);
  }
  return process_window_frame(pid);
}

std::pair<double, double> bounds_centre(const core::ElementRect& b) {
  return {b.x + static_cast<double>(b.width) / 2.0, b.y + static_cast<double>(b.height) / 2.0};
}

Result<WindowLocalPoint> element_point_in_window(std::uint32_t pid, const TargetDescription& target,
                                                 std::optional<std::uint64_t> window) {
  auto bounds = resolve_target_bounds(pid, window, target);
  if (!bounds) return fail(bounds.error());
  const bool native = session::cached_wayland_session().native();
  std::uint64_t id = 0;
  if (window) {
    id = *window;
  } else {
    auto windows = tools::list_session_windows(pid);
    if (windows.empty())
      return fail((native ? "No Wayland windows for pid " : "No windows for pid ") + std::to_string(pid));
    id = windows.front().window_id;
  }
  auto [cx, cy] = bounds_centre(*bounds);
  if (native) {
    auto w = find_session_window(id);
    if (!w) return fail("No Wayland geometry for window " + std::to_string(id));
    if (w->width == 0 || w->height == 0) return fail("Wayland window " + std::to_string(id) + " has no usable geometry");
    return WindowLocalPoint{id, cx - w->x, cy - w->y};
  }
  if (!x11::fits_x11(id)) return fail("window " + std::to_string(id) + " is no X11 window");
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return fail(conn.error());
  auto tr = conn->reply(xcb_translate_coordinates(conn->get(), static_cast<xcb_window_t>(id), conn->root(), 0, 0),
                        xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!tr) return fail(tr.error());
  return WindowLocalPoint{id, cx - (*tr)->dst_x, cy - (*tr)->dst_y};
}

Error niri_frame_mapping_refusal(std::uint64_t window) {
  return Error("niri cannot map desktop-frame coordinates into window " + std::to_string(window) +
               ", because it does not report whether the window moved since the get_desktop_state screenshot; act at "
               "desktop scope without pid and window_id, or pass window-local coordinates");
}

core::ToolResult window_scope_unproven_refusal(std::string_view tool, std::uint64_t window, std::string_view detail) {
  return tools::window_scope_refusal(std::string(tool), window, std::string(detail));
}

Error join_error_result(std::string_view failure) { return Error("task error: " + std::string(failure)); }

}  // namespace kiv::platform::actions
