#include "pointer/point_hit.hpp"

#include <algorithm>

#include "atspi/native/connection.hpp"
#include "atspi/native/bounded.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "walk/tree_walker.hpp"
#include "pointer/pointer_delivery.hpp"
#include "actions/process_tree.hpp"
#include "atspi/native/debug.hpp"
#include "atspi/native/full_walk_hit.hpp"
#include "input/feeder.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/web_element_placement.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"
#include "walk/element_screen_bounds.hpp"
#include "walk/snapshot_cache.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::pointer {

std::vector<PointCandidate> elements_at_point(const core::ElementTable& table, std::int32_t x, std::int32_t y) {
  std::vector<PointCandidate> out;
  for (const auto& [row, e] : table) {
    if (e.excluded || !e.accessible || !e.bounds) continue;
    const auto& b = *e.bounds;
    if (b.width == 0 || b.height == 0) continue;
    std::int64_t px = x, py = y;
    if (px < b.x || py < b.y || px >= std::int64_t{b.x} + b.width || py >= std::int64_t{b.y} + b.height) continue;
    // The window's own row covers everything; it is never a control.
    if (e.role == "frame" || e.role == "window" || e.role == "dialog") continue;
    out.push_back({row, e});
  }
  std::sort(out.begin(), out.end(), [](const PointCandidate& a, const PointCandidate& b) {
    auto area = [](const PointCandidate& c) {
      return std::uint64_t{c.element.bounds->width} * c.element.bounds->height;
    };
    if (area(a) != area(b)) return area(a) < area(b);
    return a.row > b.row;  // the deeper (later) row among equals
  });
  return out;
}

std::optional<core::SharedElementTable> read_window_table(std::uint32_t pid, std::uint64_t window) {
  core::SnapshotStore store("point-hit");
  WindowReadRequest request;
  request.pid = pid;
  request.window_id = window;
  request.timeout = std::chrono::milliseconds(4000);
  auto read = read_window_elements(request, store, std::nullopt);
  if (!read.snapshot_key) return std::nullopt;
  auto snap = store.find_current_snapshot(static_cast<std::int32_t>(pid), window, std::nullopt);
  if (!snap || !snap->elements) return std::nullopt;
  return snap->elements;
}

std::vector<atspi::PointCandidate> snapshot_point_candidates(const core::ElementTable& table,
                                                             std::vector<std::uint64_t>& rows) {
  rows.clear();
  for (const auto& [row, e] : table) rows.push_back(row);
  std::sort(rows.begin(), rows.end());
  std::vector<atspi::PointCandidate> out;
  std::vector<std::uint64_t> kept;
  for (auto row : rows) {
    const auto& e = table.at(row);
    if (!e.bounds || e.bounds->width == 0 || e.bounds->height == 0 || e.excluded) continue;
    if (atspi::is_window_frame_role(e.role)) continue;
    const auto& b = *e.bounds;
    out.push_back({kept.size(), b.x, b.y, static_cast<std::int32_t>(std::min<std::uint32_t>(b.width, INT32_MAX)),
                   static_cast<std::int32_t>(std::min<std::uint32_t>(b.height, INT32_MAX)),
                   atspi::is_decorative_role(proc::ascii_lower(proc::trim(e.role)))});
    kept.push_back(row);
  }
  rows = std::move(kept);
  return out;
}

std::optional<std::uint64_t> point_top_level_window(std::int32_t x, std::int32_t y) {
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return std::nullopt;
  auto at = conn->reply(xcb_translate_coordinates(conn->get(), conn->root(), conn->root(), static_cast<std::int16_t>(x),
                                                  static_cast<std::int16_t>(y)),
                        xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!at || (*at)->child == XCB_NONE) return std::nullopt;
  const xcb_window_t child = (*at)->child;
  auto attrs = conn->reply(xcb_get_window_attributes(conn->get(), child), xcb_get_window_attributes_reply,
                           "GetWindowAttributes");
  if (!attrs || (*attrs)->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  auto geometry = conn->reply(xcb_get_geometry(conn->get(), child), xcb_get_geometry_reply, "GetGeometry");
  if (!geometry || ((*geometry)->width <= 1 && (*geometry)->height <= 1)) return std::nullopt;
  return child;
}

std::optional<std::uint64_t> top_level_ancestor(std::uint64_t window) {
  if (!x11::fits_x11(window)) return std::nullopt;
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return std::nullopt;
  auto current = static_cast<xcb_window_t>(window);
  for (int depth = 0; depth < 64; ++depth) {
    auto tree = conn->reply(xcb_query_tree(conn->get(), current), xcb_query_tree_reply, "QueryTree");
    if (!tree) return std::nullopt;
    if ((*tree)->parent == conn->root() || (*tree)->parent == XCB_NONE) return current;
    current = (*tree)->parent;
  }
  return std::nullopt;
}

namespace {

bool holds(const core::ElementRect& r, std::int32_t x, std::int32_t y) {
  return std::int64_t{x} >= r.x && std::int64_t{y} >= r.y && std::int64_t{x} < std::int64_t{r.x} + r.width &&
         std::int64_t{y} < std::int64_t{r.y} + r.height;
}

bool may_have_landed(const atspi::HitOutcome& o) {
  const auto* e = std::get_if<Error>(&o);
  return e != nullptr && e->kind() == ErrorKind::input_may_have_landed;
}

// The snapshot route: none when it steps aside for the live routes.
std::optional<atspi::HitOutcome> snapshot_route(std::uint32_t pid, std::uint64_t window, std::int32_t sx,
                                                std::int32_t sy, bool leave_inputs_to_pointer) {
  auto table = walk::snapshot_cache_lookup(pid, window);
  if (!table) return std::nullopt;
  std::vector<std::uint64_t> rows;
  auto candidates = snapshot_point_candidates(*table, rows);
  auto picked = atspi::pick_point_candidate(candidates, sx, sy);
  if (!picked) return std::nullopt;
  const core::CachedElement element = table->at(rows[*picked]);
  if (leave_inputs_to_pointer && is_value_input_role(element.role)) return atspi::HitOutcome{atspi::Declined{}};
  if (atspi::is_container_role(element.role) || atspi::is_web_document_role(element.role) || !element.accessible)
    return std::nullopt;
  // The snapshot can be older than the window's layout: the element is
  // fired only while its live frame still holds the point.
  auto live = element_placement(*element.accessible, window);
  if (!live || !holds(live->screen, sx, sy)) {
    atspi::atspi_debug([&] { return "snapshot hit " + element.role + " no longer lies under the point"; });
    return std::nullopt;
  }
  atspi::AtspiObjectRef ref{element.accessible->bus_name, element.accessible->object_path};
  auto done = atspi::perform_action(ref);
  if (!done) {
    if (done.error().kind() == ErrorKind::input_may_have_landed) return atspi::HitOutcome{done.error()};
    return std::nullopt;
  }
  // The snapshot's name goes with the record, so the result names what it hit.
  return atspi::HitOutcome{
      atspi::HitActivation{done->action, element.role, element.name, ref.path, std::nullopt, false}};
}

}  // namespace

atspi::HitOutcome activate_at_point_in_window(std::uint32_t pid, std::uint64_t window, std::int32_t x,
                                              std::int32_t y, bool leave_inputs_to_pointer) {
  if (window != 0) {
    if (auto origin = x11::x11_window_position(window)) {
      const auto sx = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{x} + origin->x, INT32_MIN, INT32_MAX));
      const auto sy = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{y} + origin->y, INT32_MIN, INT32_MAX));
      // A window manager's frame around the target is the target's own top
      // level, not a window over it.
      if (auto top = point_top_level_window(sx, sy); top && *top != window && top != top_level_ancestor(window)) {
        atspi::atspi_debug([&] { return "another window (" + std::to_string(*top) + ") is over the point; declining"; });
        return atspi::Declined{};
      }
      if (auto decided = snapshot_route(pid, window, sx, sy, leave_inputs_to_pointer)) return std::move(*decided);
    }
  }
  auto at_point = atspi::at_point_activation(pid, window, x, y, leave_inputs_to_pointer);
  if (std::holds_alternative<atspi::HitActivation>(at_point) || may_have_landed(at_point)) return at_point;
  return atspi::full_walk_activation(pid, window, x, y, leave_inputs_to_pointer);
}

Result<std::optional<actions::AtspiHit>> activate_at_point(std::uint32_t pid, std::uint64_t window, std::int32_t x,
                                                           std::int32_t y) {
  std::int32_t wx = x, wy = y;
  if (window != 0) {
    auto origin = x11::x11_window_position(window);
    if (!origin) return std::optional<actions::AtspiHit>{};
    wx = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{x} - origin->x, INT32_MIN, INT32_MAX));
    wy = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{y} - origin->y, INT32_MIN, INT32_MAX));
  }
  // A text field, slider or list box takes the focus from a real press; its
  // accessibility action would fire it instead (an entry's "activate" is
  // Enter). Where the session's own pointer can press it, it is left to it.
  const bool leave = actions::is_chromium_family_app(pid) || input::uinput_route_usable() ||
                     input::background_route_usable();
  auto outcome = activate_at_point_in_window(pid, window, wx, wy, leave);
  if (auto* e = std::get_if<Error>(&outcome)) {
    if (e->kind() == ErrorKind::input_may_have_landed) return fail(*e);
    return std::optional<actions::AtspiHit>{};
  }
  if (std::holds_alternative<atspi::Declined>(outcome)) return std::optional<actions::AtspiHit>{};
  const auto& h = std::get<atspi::HitActivation>(outcome);
  actions::AtspiHit hit;
  hit.action = h.action;
  hit.role = h.role;
  hit.name = h.name;
  hit.path = h.path;
  hit.selected = h.selected;
  hit.verified = h.verified;
  return std::optional<actions::AtspiHit>(std::move(hit));
}

namespace {

// A web page's element: its frame placed by the document's offset and the
// compositor-proven origin.
Result<ElementPlacement> wayland_web_element_placement(const atspi::AtspiObjectRef& ref, std::uint64_t window,
                                                       std::uint32_t pid) {
  auto placed = web_element_placement(ref, window, pid);
  if (!placed) return fail(placed.error());
  const auto& b = placed->screen;
  ElementPlacement out;
  out.screen = b;
  out.window_center = {b.x + b.width / 2.0 - placed->origin.first, b.y + b.height / 2.0 - placed->origin.second};
  return out;
}

// Native Wayland: no global screen to ask, only the compositor's word for
// where the window is.
Result<ElementPlacement> wayland_element_placement(const atspi::AtspiObjectRef& ref, std::uint64_t window,
                                                   std::uint32_t pid, bool in_web_document) {
  // The compositor proves a window's origin for its owner only.
  if (pid == 0 || window == 0)
    return fail("an element placement on Wayland needs the element's process and window");
  if (in_web_document) return wayland_web_element_placement(ref, window, pid);
  auto placed = walk::placed_cached_element_bounds(ref, pid, window, in_web_document);
  if (!placed) return fail(placed.error());
  if (!placed->origin)
    return fail("the origin of window " + std::to_string(window) + " could not be proven on this Wayland session");
  const auto& b = placed->screen;
  ElementPlacement out;
  out.screen = b;
  out.window_center = {b.x + b.width / 2.0 - placed->origin->first, b.y + b.height / 2.0 - placed->origin->second};
  return out;
}

}  // namespace

Result<ElementPlacement> element_placement(const core::AccessibleRef& element, std::uint64_t window,
                                           std::uint32_t pid, bool in_web_document) {
  atspi::AtspiObjectRef ref{element.bus_name, element.object_path};
  if (session::cached_wayland_session().native()) return wayland_element_placement(ref, window, pid, in_web_document);
  auto r = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(std::chrono::seconds(3), [&]() -> Result<ElementPlacement> {
      auto c = atspi::atspi_connection();
      if (!c) return fail(c.error());
      auto revalidated = atspi::revalidate_cached_element(**c, ref);
      if (!revalidated) return fail(revalidated.error());
      auto proxies = atspi::bounded_get_proxies(revalidated->accessible);
      if (!proxies.ok()) return fail("the element's interfaces could not be read");
      auto component = atspi::bounded_component_proxy(proxies.value());
      if (!component.ok()) return fail("the element has no Component interface, so it has no frame");
      auto screen = atspi::bounded_get_extents(component.value(), atspi::CoordType::screen);
      if (!screen.ok()) return fail("the element's frame could not be read");
      const auto& e = screen.value();
      if (e.width <= 0 || e.height <= 0) return fail("the element reports an empty frame");
      ElementPlacement out;
      out.screen = core::ElementRect{e.x, e.y, static_cast<std::uint32_t>(e.width),
                                     static_cast<std::uint32_t>(e.height)};
      out.window_center = {e.x + e.width / 2.0, e.y + e.height / 2.0};
      return out;
    });
  });
  if (!r) return fail(Error("element placement timed out"));
  if (!*r) return std::move(*r);
  auto origin = window_point_to_screen(window, {0, 0});
  if (!origin) return fail(origin.error());
  (*r)->window_center.first -= origin->first;
  (*r)->window_center.second -= origin->second;
  return std::move(*r);
}

Result<std::optional<std::pair<atspi::AtspiObjectRef, atspi::AtspiObjectRef>>> element_identity(
    std::uint32_t pid, const core::AccessibleRef& element) {
  using Identity = std::optional<std::pair<atspi::AtspiObjectRef, atspi::AtspiObjectRef>>;
  const atspi::AtspiObjectRef own{element.bus_name, element.object_path};
  auto r = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(std::chrono::seconds(6), [&]() -> Result<Identity> {
      auto c = atspi::atspi_connection();
      if (!c) return fail(c.error());
      auto walked = walk::walk_accessible_tree_task(**c, static_cast<std::int32_t>(pid));
      if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
      auto* nodes = std::get_if<std::vector<walk::SnapshotNode>>(&walked);
      if (nodes == nullptr) return Identity{};
      for (const auto& n : *nodes) {
        if (n.resolved_ref && n.resolved_ref->first == own) return Identity(*n.resolved_ref);
      }
      for (const auto& n : *nodes) {
        if (n.bus_name == own.bus_name && n.path == own.path && n.resolved_ref) return Identity(*n.resolved_ref);
      }
      return Identity{};
    });
  });
  if (!r) return fail(Error("the accessibility walk timed out"));
  return std::move(*r);
}

}  // namespace kiv::platform::pointer
