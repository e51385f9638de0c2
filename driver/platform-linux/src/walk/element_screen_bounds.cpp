#include "walk/element_screen_bounds.hpp"

#include <climits>

#include "atspi/native/bounded.hpp"
#include "atspi/native/element_ops.hpp"
#include "atspi/native/frame_origin.hpp"
#include "atspi/native/session_facts.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "walk/element_bounds.hpp"
#include "walk/gnome_checks.hpp"
#include "walk/hyprland_layout.hpp"
#include "walk/surface_inset.hpp"
#include "walk/web_content_offset.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_cache.hpp"
#include "walk/tree_walker.hpp"
#include "proc/text.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::walk {

using namespace atspi;

namespace {

constexpr std::int32_t kFarOff = -16384;

using Screen = std::optional<std::pair<std::int32_t, std::int32_t>>;

Screen screen_size() {
  if (session::cached_wayland_session().native()) return std::nullopt;
  auto s = x11::x11_screen_size();
  if (!s) return std::nullopt;
  return std::make_pair(std::int32_t{s->first}, std::int32_t{s->second});
}

bool on_screen(const Extents& e, const Screen& screen) {
  if (!screen) return true;
  return e.x < screen->first && e.y < screen->second && e.x + e.width > 0 && e.y + e.height > 0;
}

core::ElementRect rect_of(std::int64_t x, std::int64_t y, std::int32_t w, std::int32_t h) {
  return core::ElementRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::uint32_t>(w),
                           static_cast<std::uint32_t>(h)};
}

std::string tuple_text(const Extents& e) {
  return "(" + std::to_string(e.x) + ", " + std::to_string(e.y) + ", " + std::to_string(e.width) + ", " +
         std::to_string(e.height) + ")";
}

// The origin, or the refusal when it cannot be had where it must be.
Result<std::optional<Origin>> proven_origin(std::uint32_t pid, std::uint64_t window_id) {
  auto origin = window_id == 0 ? std::nullopt : window_frame_origin(pid, window_id, std::nullopt);
  if (!origin && window_id != 0 && shell_helper_attested(window_id)) {
    return fail("window " + std::to_string(window_id) + " has no exact frame from the GNOME Shell helper");
  }
  // Without an origin only X11 screen coordinates stand.
  if (!origin && session::cached_wayland_session().mode != session::WaylandMode::not_wayland) {
    return fail("the window origin could not be proven on this Wayland session; re-walk");
  }
  return origin;
}

}  // namespace

bool plausible_screen_extents(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                              std::optional<std::pair<std::int32_t, std::int32_t>> screen) {
  if (x == INT32_MIN || y == INT32_MIN) return false;
  if (x == 0 && y == 0) return false;
  if (width < 2 || height < 2 || x < kFarOff || y < kFarOff) return false;
  return on_screen(Extents{x, y, width, height}, screen);
}

bool window_readings_only() {
  // Compositors that cannot vouch for a client (Sway and the other plain
  // ones) still place every window themselves: a toolkit's "screen" reading
  // there is its own window-relative guess (GTK reports the same numbers in
  // both frames), so only window readings shifted by the proven origin count.
  const auto session = session::cached_wayland_session();
  return session.native() && session.compositor == session::Compositor::other &&
         !compositor::wayland_native_input_active();
}

Result<PlacedElementBounds> placed_cached_element_bounds(const AtspiObjectRef& element, std::uint32_t pid,
                                                         std::uint64_t window_id, bool in_web_document) {
  if (in_web_document) return fail("web-content bounds need the document origin; re-walk");
  if (session::cached_wayland_session().native() && compositor::wayland_native_input_active()) {
    return fail("niri element bounds need the window's frame size check; re-walk");
  }
  auto origin = proven_origin(pid, window_id);
  if (!origin) return fail(origin.error());
  const Screen screen = screen_size();
  const bool screen_reading_counts = !window_readings_only();
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(3), [&]() -> Result<PlacedElementBounds> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto el = revalidate_cached_element(**c, element);
      if (!el) return fail(el.error());
      auto proxies = bounded_get_proxies(el->accessible);
      if (proxies.timed_out()) return fail("cached element did not answer in time");
      if (proxies.failed()) return fail("interface proxies unavailable: " + proxies.error().text());
      auto component = bounded_component_proxy(proxies.value());
      if (component.timed_out()) return fail("cached element did not answer in time");
      if (component.failed()) return fail("Component unavailable: " + component.error().text());
      if (*origin && screen_reading_counts) {
        auto s = bounded_get_extents(component.value(), CoordType::screen);
        if (s.ok() && plausible_screen_extents(s.value().x, s.value().y, s.value().width, s.value().height, screen)) {
          return PlacedElementBounds{rect_of(s.value().x, s.value().y, s.value().width, s.value().height), *origin};
        }
      }
      auto e = bounded_get_extents(component.value(), *origin ? CoordType::window : CoordType::screen);
      if (e.timed_out()) return fail("getExtents did not answer in time");
      if (e.failed()) return fail("getExtents failed: " + e.error().text());
      const auto& x = e.value();
      if (x.x < kFarOff || x.y < kFarOff || x.width < 2 || x.height < 2) {
        return fail("cached element reports no on-screen extents");
      }
      std::int64_t ox = *origin ? (**origin).first : 0;
      std::int64_t oy = *origin ? (**origin).second : 0;
      return PlacedElementBounds{rect_of(x.x + ox, x.y + oy, x.width, x.height), *origin};
    });
  });
  if (!r) return fail("element_bounds (cached element) timed out");
  return std::move(*r);
}

Result<core::ElementRect> cached_element_bounds(const AtspiObjectRef& element, std::uint32_t pid,
                                                std::uint64_t window_id, bool in_web_document) {
  auto placed = placed_cached_element_bounds(element, pid, window_id, in_web_document);
  if (!placed) return fail(placed.error());
  return placed->screen;
}

namespace {

// The element numbered `index` among the shown actionable nodes.
const SnapshotNode* numbered_node(const std::vector<SnapshotNode>& nodes, std::uint64_t index) {
  std::uint64_t row = 0;
  for (const auto& n : nodes) {
    if (!(n.shown && is_actionable(n))) continue;
    if (row++ == index) return &n;
  }
  return nullptr;
}

// A re-walk right after a cached address failed often finds another element
// at the same number: only the one the snapshot recorded may be used.
Result<Done> same_element(const SnapshotNode& node, const std::optional<ExpectedElement>& expected,
                          std::uint64_t index) {
  if (!expected) return Done{};
  // An unlabelled element was shown with a derived label: its role must do.
  const bool unlabelled = proc::is_blank(node.name);
  if (node.role == expected->role && (unlabelled || node.name == expected->name)) return Done{};
  return fail(cached_element_gone("element " + std::to_string(index) +
                                  " is no longer the element the snapshot named; call get_window_state again"));
}

std::string extents_failure(std::uint64_t index, const SnapshotNode& node, bool window_coords, const Extents& raw) {
  return "element " + std::to_string(index) + " (" + node.role + ") reports no usable on-screen extents (raw " +
         (window_coords ? "window" : "screen") + " extents " + tuple_text(raw) + ")" +
         (window_coords ? "; it may be inside a closed menu or an unmapped page" : "");
}

}  // namespace

std::vector<std::pair<std::uint64_t, core::ElementRect>> publish_element_bounds(std::optional<std::uint64_t> target_entry,
                                                                               const std::vector<SnapshotNode>& nodes,
                                                                               std::uint64_t window_id,
                                                                               std::uint32_t pid) {
  std::vector<std::pair<std::uint64_t, core::ElementRect>> out;
  for (const auto& b : element_bounds_pass(nodes, target_entry, window_id, pid).bounds) {
    out.emplace_back(b.index, rect_of(b.x, b.y, b.width, b.height));
  }
  return out;
}

Result<core::ElementRect> hyprland_walked_element_bounds(std::uint32_t pid, std::uint64_t window_id,
                                                         std::uint64_t index,
                                                         const std::optional<ExpectedElement>& expected) {
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(6), [&]() -> Result<core::ElementRect> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto walked = walk_accessible_tree(**c, {}, window_id, pid);
      if (std::holds_alternative<NoApplication>(walked)) return fail("no AT-SPI application");
      if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
      const auto& result = std::get<WalkResult>(walked);
      if (!result.frame_index) return fail("Hyprland accessibility window identity is unproven");
      const SnapshotNode* node = numbered_node(result.nodes, index);
      if (!node) return fail("element no longer exists");
      if (auto same = same_element(*node, expected, index); !same) return fail(same.error());
      if (node->toplevel_index != *result.frame_index) return fail(kNotRequestedWindow);
      for (const auto& [i, rect] : publish_element_bounds(result.frame_index, result.nodes, window_id, pid)) {
        if (i == index) return rect;
      }
      return fail("element has no compositor-attested screen bounds");
    });
  });
  if (!r) return fail("Hyprland element bounds timed out");
  return std::move(*r);
}

Result<core::ElementRect> walked_element_bounds(std::uint32_t pid, std::uint64_t window_id, std::uint64_t index,
                                                const std::optional<ExpectedElement>& expected) {
  const auto session = session::cached_wayland_session();
  auto origin = proven_origin(pid, window_id);
  if (!origin) return fail(origin.error());
  const Screen screen = screen_size();
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(6), [&]() -> Result<core::ElementRect> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto walked = walk_accessible_tree(**c, {}, window_id, pid);
      if (std::holds_alternative<NoApplication>(walked)) {
        return fail("no AT-SPI application for pid " + std::to_string(pid));
      }
      if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
      const auto& result = std::get<WalkResult>(walked);
      // Added to a window reading together with the proven origin, which
      // already holds the window's place: the document's start inside it alone.
      auto web_offset = web_document_offset(
          ContentOffsetInput{result.frame_index, &result.nodes, window_id, static_cast<std::int32_t>(pid)});
      const SnapshotNode* node = numbered_node(result.nodes, index);
      if (!node) return fail("element " + std::to_string(index) + " not found");
      if (auto same = same_element(*node, expected, index); !same) return fail(same.error());
      if (window_id != 0 && session.native() && session.compositor != session::Compositor::hyprland) {
        const auto budget = current_call_budget();
        std::optional<Result<Done>> checked;
        if (budget > Clock::duration::zero()) {
          checked = run_blocking_within_deadline(
              [frame = result.frame_index, window_id, entry = node->toplevel_index, pid] {
                return gnome_membership_precheck(frame, window_id, entry, static_cast<std::int32_t>(pid));
              },
              Clock::now() + budget);
        }
        if (!checked) return fail(window_membership_unproven("the window-membership check timed out"));
        if (!*checked) return fail(checked->error());
      }
      if (!node->has_component) return fail("element " + std::to_string(index) + " exposes no Component interface");
      auto proxies = bounded_get_proxies(node->accessible);
      if (!proxies.ok()) {
        return fail("interface proxies unavailable: " +
                    (proxies.failed() ? proxies.error().text() : std::string("timed out")));
      }
      auto component = bounded_component_proxy(proxies.value());
      if (!component.ok()) {
        return fail("Component unavailable: " +
                    (component.failed() ? component.error().text() : std::string("timed out")));
      }
      const bool window_coords = origin->has_value();
      auto e = bounded_get_extents(component.value(), window_coords ? CoordType::window : CoordType::screen);
      if (e.timed_out()) return fail("getExtents did not answer in time");
      if (e.failed()) return fail("getExtents failed: " + e.error().text());
      Extents placed = e.value();
      if (window_coords) {
        std::int32_t dx = 0, dy = 0;
        if (node->in_web_content && web_offset) std::tie(dx, dy) = *web_offset;
        // Readings from a self-drawn frame's surface corner, outside its shadow.
        if (session.native()) {
          if (auto m = sway_surface_margin(result.nodes, result.frame_index, window_id,
                                           static_cast<std::int32_t>(pid))) {
            dx -= m->first;
            dy -= m->second;
          }
        }
        placed.x += dx + (**origin).first;
        placed.y += dy + (**origin).second;
      }
      if (e.value().width < 2 || e.value().height < 2 || e.value().x < kFarOff || e.value().y < kFarOff ||
          !on_screen(placed, screen)) {
        return fail(extents_failure(index, *node, window_coords, e.value()));
      }
      return rect_of(placed.x, placed.y, placed.width, placed.height);
    });
  });
  if (!r) return fail("get_element_bounds timed out for pid " + std::to_string(pid) + " (app unresponsive to AT-SPI)");
  return std::move(*r);
}

Result<core::ElementRect> element_bounds_by_walk(std::uint32_t pid, std::uint64_t window_id, std::uint64_t index,
                                                 const std::optional<ExpectedElement>& expected) {
  const auto session = session::cached_wayland_session();
  if (session.native() && session.compositor == session::Compositor::hyprland) {
    return hyprland_walked_element_bounds(pid, window_id, index, expected);
  }
  return walked_element_bounds(pid, window_id, index, expected);
}

std::optional<std::pair<double, double>> element_center_point(std::uint64_t window_id, std::uint64_t pid,
                                                              std::uint32_t index) {
  if (pid > UINT32_MAX) return std::nullopt;
  const auto pid32 = static_cast<std::uint32_t>(pid);
  std::optional<core::ElementRect> bounds;
  std::optional<ExpectedElement> expected;
  if (auto table = snapshot_cache_lookup(pid32, window_id)) {
    if (auto it = table->find(index); it != table->end()) {
      const core::CachedElement element = it->second;
      table.reset();
      if (!element.role.empty()) expected = ExpectedElement{element.role, element.name};
      if (element.bounds) {
        bounds = element.bounds;
      } else if (element.accessible) {
        auto r = cached_element_bounds({element.accessible->bus_name, element.accessible->object_path}, pid32,
                                       window_id, element.in_web_document);
        if (r) bounds = *r;
      }
    }
  }
  if (!bounds) {
    auto r = element_bounds_by_walk(pid32, window_id, index, expected);
    if (!r) return std::nullopt;
    bounds = *r;
  }
  const auto session = session::cached_wayland_session();
  if (session.native() && session.hyprland()) {
    // Desktop coordinates, inside the window and the desktop.
    auto client = compositor::hyprland_client_by_address(window_id);
    if (!client || client->pid != static_cast<std::int32_t>(pid32)) return std::nullopt;
    auto desktop = hyprland_desktop_size();
    if (!desktop) return std::nullopt;
    if (bounds->width == 0 || bounds->height == 0 || client->width <= 0 || client->height <= 0) return std::nullopt;
    const double px = bounds->x + bounds->width / 2.0;
    const double py = bounds->y + bounds->height / 2.0;
    if (px < client->x || px >= client->x + client->width || py < client->y || py >= client->y + client->height) {
      return std::nullopt;
    }
    if (px < 0 || py < 0 || px >= desktop->width || py >= desktop->height) return std::nullopt;
    return std::make_pair(px, py);
  }
  auto frame = x11::x11_window_position(window_id);
  if (!frame || session.native()) return std::nullopt;
  const double px = (bounds->x - frame->x) + bounds->width / 2.0;
  const double py = (bounds->y - frame->y) + bounds->height / 2.0;
  // A centre outside the window would act on something else.
  if (px < 0 || py < 0 || px >= frame->width || py >= frame->height) return std::nullopt;
  return std::make_pair(px, py);
}

}  // namespace kiv::platform::walk
