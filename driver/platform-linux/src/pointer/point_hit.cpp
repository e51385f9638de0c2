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

Result<std::optional<actions::AtspiHit>> activate_at_point(std::uint32_t pid, std::uint64_t window, std::int32_t x,
                                                           std::int32_t y) {
  auto table = read_window_table(pid, window);
  if (!table) return std::optional<actions::AtspiHit>{};
  auto candidates = elements_at_point(**table, x, y);
  // Only the innermost element is the one the person would hit; a container
  // around it is not activated in its place.
  if (candidates.empty()) return std::optional<actions::AtspiHit>{};
  const auto& top = candidates.front();
  atspi::AtspiObjectRef ref{top.element.accessible->bus_name, top.element.accessible->object_path};
  auto done = atspi::perform_action(ref);
  if (!done) {
    if (done.error().kind() == ErrorKind::input_may_have_landed) return fail(done.error());
    return std::optional<actions::AtspiHit>{};
  }
  actions::AtspiHit hit;
  hit.action = done->action;
  hit.role = top.element.role;
  hit.name = top.element.name;
  hit.path = ref.path;
  return std::optional<actions::AtspiHit>(std::move(hit));
}

Result<ElementPlacement> element_placement(const core::AccessibleRef& element, std::uint64_t window) {
  atspi::AtspiObjectRef ref{element.bus_name, element.object_path};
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
