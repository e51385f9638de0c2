#include "input/wayland_pointer.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "compositor/keyboard_backends.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "compositor/window_rect.hpp"
#include "focus/compositor_guard.hpp"
#include "pointer/window_point_global.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::input {

using namespace std::chrono_literals;

namespace {

bool inject_socket_set() {
  const char* v = std::getenv("KIV_INJECT_SOCKET");
  return v != nullptr && *v != '\0' && proc::valid_utf8(v);
}

std::int32_t saturating(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int32_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  return saturating(static_cast<std::int64_t>(std::llround(std::clamp(v, -2147483648.0, 2147483647.0))));
}

// The window's content origin and size on the desktop.
struct Content {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

Result<Content> window_content(std::uint32_t pid, std::uint64_t window) {
  if (auto sway = compositor::sway_window_by_id(static_cast<std::int64_t>(window))) {
    if (sway->pid != static_cast<std::int32_t>(pid))
      return fail("foreground_unavailable: window " + std::to_string(window) + " belongs to pid " +
                  std::to_string(sway->pid) + ", not pid " + std::to_string(pid));
    Content c;
    c.x = saturating(std::int64_t{sway->x} + sway->content_x);
    c.y = saturating(std::int64_t{sway->y} + sway->content_y);
    c.width = std::max(0, sway->width - sway->content_x);
    c.height = std::max(0, sway->height - sway->content_y);
    return c;
  }
  if (compositor::wayland_native_input_active()) {
    auto w = compositor::niri_lookup_window(window);
    if (!w) return fail(w.error());
    if (!w->pid || *w->pid != static_cast<std::int32_t>(pid))
      return fail("foreground_unavailable: niri window " + std::to_string(window) + " belongs to another process");
    // The origin comes from the one niri point mapping every pointer route
    // shares (a fresh layout read; several outputs and unplaced windows are
    // refused there).
    auto origin = pointer::niri_window_point_to_global(window, {0, 0});
    if (!origin) return fail(origin.error());
    Content c{origin->first, origin->second, 0, 0};
    if (w->window_size) c.width = w->window_size->first, c.height = w->window_size->second;
    return c;
  }
  if (auto origin = compositor::compositor_window_rect(pid, window, std::nullopt))
    return Content{origin->first, origin->second, 0, 0};
  return fail("foreground_unavailable: no compositor reports where window " + std::to_string(window) + " is");
}

Result<Done> guarded(std::uint32_t pid, std::uint64_t window, const std::function<Result<Done>()>& body,
                     WaylandDelivery& out) {
  focus::ForegroundTarget target{static_cast<std::int32_t>(pid), window};
  auto r = focus::run_compositor_focus_guard(target, body);
  if (!r) {
    const std::string landed = "the input was sent, but the prior focus could not be restored";
    if (r.error().message().rfind(landed, 0) == 0) {
      out.restore_warning = r.error().message();
      return Done{};
    }
    return fail(r.error());
  }
  return Done{};
}

}  // namespace

Result<std::pair<std::int32_t, std::int32_t>> wayland_window_point_to_global(std::uint32_t pid, std::uint64_t window,
                                                                             std::int32_t x, std::int32_t y) {
  auto c = window_content(pid, window);
  if (!c) return fail(c.error());
  return std::make_pair(saturating(std::int64_t{c->x} + x), saturating(std::int64_t{c->y} + y));
}

Result<std::pair<std::int32_t, std::int32_t>> wayland_window_center(std::uint32_t pid, std::uint64_t window) {
  auto c = window_content(pid, window);
  if (!c) return fail(c.error());
  return std::make_pair(saturating(std::int64_t{c->x} + c->width / 2), saturating(std::int64_t{c->y} + c->height / 2));
}

std::optional<std::pair<std::int32_t, std::int32_t>> window_rect_centre(std::int32_t x, std::int32_t y,
                                                                        std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::make_pair(saturating(std::int64_t{x} + width / 2), saturating(std::int64_t{y} + height / 2));
}

Result<std::optional<std::pair<std::int32_t, std::int32_t>>> wayland_window_anchor(std::uint32_t pid,
                                                                                    std::uint64_t window) {
  auto c = window_content(pid, window);
  if (!c) return fail(c.error());
  return window_rect_centre(c->x, c->y, c->width, c->height);
}

Result<WaylandDelivery> wayland_coordinate_click(std::uint32_t pid, std::uint64_t window, double x, double y,
                                                 std::uint32_t button, std::uint32_t count,
                                                 const std::vector<std::string>& modifiers, bool foreground) {
  if (!modifiers.empty())
    return fail(
        "modified coordinate clicks are unavailable on native Wayland: the pointer route cannot carry keyboard "
        "modifier state");
  WaylandDelivery out;
  if (inject_socket_set()) {
    if (auto r = compositor::kiv_compositor_click(pid, count, button, x, y); !r) return fail(r.error());
    out.route = "wayland_kiv_compositor";
    return out;
  }
  if (!foreground) {
    out.route = "background_unavailable";
    return out;
  }
  auto body = [&]() -> Result<Done> {
    // The point is read inside the run, after the target was focused (a
    // focus change can move a floating window).
    auto global = wayland_window_point_to_global(pid, window, to_pixel(x), to_pixel(y));
    if (!global) return fail(global.error());
    out.screen_point = *global;
    return wayland::wayland_pointer_click(global->first, global->second, button, count);
  };
  if (auto r = guarded(pid, window, body, out); !r) return fail(r.error());
  out.route = "wayland_activate";
  return out;
}

Result<Done> wayland_scroll_step(std::uint32_t pid, std::uint64_t window,
                                 std::optional<std::pair<std::int32_t, std::int32_t>> point,
                                 const std::string& direction, std::uint32_t amount) {
  if (focus::kwin_window_id(window)) return fail(focus::kwin_input_binding_refusal(window));
  const bool native = compositor::wayland_native_input_active();
  auto at = point ? wayland_window_point_to_global(pid, window, point->first, point->second)
                  : wayland_window_center(pid, window);
  if (!at) return fail(at.error());
  auto r = wayland::wayland_pointer_scroll(at->first, at->second, direction, amount);
  if (!r) return fail(wayland::classify_virtual_pointer_error(native, r.error()));
  return Done{};
}

Result<Done> wayland_activating_scroll_step(std::uint32_t pid, std::uint64_t window,
                                            std::optional<std::pair<std::int32_t, std::int32_t>> point,
                                            const std::string& direction, std::uint32_t amount) {
  if (focus::kwin_window_id(window)) return fail(focus::kwin_input_binding_refusal(window));
  auto step = [&]() -> Result<Done> { return wayland_scroll_step(pid, window, point, direction, amount); };
  // The thread's foreground target is set only inside a compositor run,
  // whose routes run their action only once that target was proved.
  if (auto current = focus::current_foreground_target();
      current && current->pid == static_cast<std::int32_t>(pid) && current->window == window)
    return step();
  focus::ForegroundTarget target{static_cast<std::int32_t>(pid), window};
  return focus::run_compositor_focus_guard(target, step);
}

Result<WaylandDelivery> wayland_foreground_drag(std::uint32_t pid, std::uint64_t window,
                                                std::pair<std::int32_t, std::int32_t> from,
                                                std::pair<std::int32_t, std::int32_t> to, std::uint32_t button,
                                                std::uint32_t steps, std::chrono::milliseconds duration) {
  if (focus::kwin_window_id(window)) return fail(focus::kwin_input_binding_refusal(window));
  WaylandDelivery out;
  auto body = [&]() -> Result<Done> {
    auto a = wayland_window_point_to_global(pid, window, from.first, from.second);
    if (!a) return fail(a.error());
    auto b = wayland_window_point_to_global(pid, window, to.first, to.second);
    if (!b) return fail(b.error());
    out.screen_point = *b;
    return wayland::wayland_pointer_drag(*a, *b, button, steps, duration);
  };
  if (auto r = guarded(pid, window, body, out); !r) return fail(r.error());
  out.route = "wayland_activate";
  return out;
}

Result<WaylandDelivery> wayland_foreground_keys(std::uint32_t pid, std::uint64_t window,
                                                const std::vector<std::string>& keys) {
  WaylandDelivery out;
  auto body = [&]() -> Result<Done> { return compositor::send_keys_via_backends(window, keys); };
  if (auto r = guarded(pid, window, body, out); !r) return fail(r.error());
  out.route = "wayland_activate";
  return out;
}

Result<WaylandDelivery> wayland_foreground_type(std::uint32_t pid, std::uint64_t window, const std::string& text) {
  WaylandDelivery out;
  auto body = [&]() -> Result<Done> { return compositor::type_text_via_backends(text); };
  if (auto r = guarded(pid, window, body, out); !r) return fail(r.error());
  out.route = "wayland_activate";
  return out;
}

}  // namespace kiv::platform::input
