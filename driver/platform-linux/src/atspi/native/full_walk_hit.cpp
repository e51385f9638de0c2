#include "atspi/native/full_walk_hit.hpp"

#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "pointer/pointer_common.hpp"
#include "proc/text.hpp"
#include "walk/element_bounds.hpp"
#include "walk/gnome_checks.hpp"
#include "walk/tree_walker.hpp"
#include "walk/surface_inset.hpp"
#include "walk/web_content_offset.hpp"

namespace kiv::platform::atspi {

bool full_walk_examines(const walk::SnapshotNode& node) {
  if (node.actions.empty() || !node.has_component) return false;
  if (node.enabled == walk::Tri::no) return false;
  return !is_container_role(node.role) && !is_web_document_role(node.role) && !is_window_frame_role(node.role);
}

std::optional<std::vector<const walk::SnapshotNode*>> full_walk_scope(const walk::WalkResult& walked,
                                                                      std::uint64_t window) {
  std::vector<const walk::SnapshotNode*> out;
  if (window != 0 && walked.frame_index) {
    for (const auto& n : walked.nodes)
      if (n.toplevel_index == *walked.frame_index) out.push_back(&n);
    return out;
  }
  std::size_t frames = 0;
  for (const auto& n : walked.nodes)
    if (n.depth == 0) ++frames;
  if (frames > 1) return std::nullopt;
  for (const auto& n : walked.nodes) out.push_back(&n);
  return out;
}

namespace {

// Fires the activate action of a walked node; declined when it has none or
// the application declines it.
HitOutcome fire_walked_node(const walk::SnapshotNode& node) {
  auto index = find_activate_action(node.role, node.actions);
  if (!index) return Declined{};
  auto proxies = bounded_get_proxies(node.accessible);
  if (!proxies.ok()) {
    if (proxies.timed_out()) return interface_proxies_unavailable_error({"", "timed out"});
    return interface_proxies_unavailable_error(proxies.error());
  }
  auto action = bounded_action_proxy(proxies.value());
  if (!action.ok()) {
    if (action.timed_out()) return action_unavailable_error({"", "timed out"});
    return action_unavailable_error(action.error());
  }
  auto done = atspi_do_action(action.value(), static_cast<std::int32_t>(*index));
  if (!done) return done.error();
  if (*done == DoActionOutcome::declined) {
    atspi_debug([] { return std::string("doAction declined at point; falling through to the pointer route"); });
    return Declined{};
  }
  if (*done == DoActionOutcome::not_acknowledged) {
    atspi_debug([] { return std::string("doAction dispatched but not acknowledged in time"); });
  }
  return HitActivation{*index < node.actions.size() ? node.actions[*index] : std::string(), node.role, node.name,
                       node.path, std::nullopt, false};
}

HitOutcome full_walk_body(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y,
                          bool leave_inputs_to_pointer) {
  auto c = atspi_connection();
  if (!c) return c.error();
  auto walked = walk::walk_accessible_tree(**c, {}, window, pid);
  if (auto* e = std::get_if<Error>(&walked)) return *e;
  if (std::holds_alternative<walk::NoApplication>(walked)) return Declined{};
  const auto& result = std::get<walk::WalkResult>(walked);
  auto scope = full_walk_scope(result, window);
  if (!scope) {
    atspi_debug([] {
      return std::string("full walk: the window's frame is unproven and the process has several; declining");
    });
    return Declined{};
  }
  walk::ContentOffsetInput offset_input;
  offset_input.target_entry = result.frame_index;
  offset_input.nodes = &result.nodes;
  offset_input.window_id = window;
  offset_input.pid = static_cast<std::int32_t>(pid);
  // Window readings against a window-local point: web content moves only by
  // where its document starts inside the window.
  const auto offset = walk::web_document_offset(offset_input).value_or(walk::Offset{0, 0});
  // Readings from a self-drawn frame's surface corner, outside its shadow.
  const auto margin =
      walk::sway_surface_margin(result.nodes, result.frame_index, window, static_cast<std::int32_t>(pid))
          .value_or(std::make_pair(0, 0));

  std::vector<PointCandidate> candidates;
  for (std::size_t i = 0; i < scope->size(); ++i) {
    const walk::SnapshotNode& node = *(*scope)[i];
    if (!full_walk_examines(node)) continue;
    auto proxies = bounded_get_proxies(node.accessible);
    if (!proxies.ok()) continue;
    auto component = bounded_component_proxy(proxies.value());
    if (!component.ok()) continue;
    auto extents = bounded_get_extents(component.value(), CoordType::window);
    if (!extents.ok()) continue;
    auto e = extents.value();
    if (e.width <= 0 || e.height <= 0) continue;
    if (node.in_web_content) {
      e.x += offset.first;
      e.y += offset.second;
    }
    e.x -= margin.first;
    e.y -= margin.second;
    candidates.push_back(
        {i, e.x, e.y, e.width, e.height, is_decorative_role(proc::ascii_lower(proc::trim(node.role)))});
  }
  auto picked = pick_point_candidate(candidates, x, y);
  if (!picked) return Declined{};
  const walk::SnapshotNode& node = *(*scope)[*picked];
  if (leave_inputs_to_pointer && pointer::is_value_input_role(node.role)) return Declined{};
  if (is_selectable_item_role(node.role)) {
    atspi_debug([&] { return "full-walk hit " + node.role + " " + node.name + " is a selectable item; not firing"; });
    return Declined{};
  }
  return fire_walked_node(node);
}

}  // namespace

std::vector<PointCandidate> walked_point_candidates(const std::vector<const walk::SnapshotNode*>& candidates,
                                                    const std::vector<walk::ElementBounds>& bounds) {
  std::vector<PointCandidate> out;
  for (const auto& b : bounds) {
    if (b.index >= candidates.size()) continue;
    const walk::SnapshotNode& n = *candidates[b.index];
    if (is_window_frame_role(n.role) || n.enabled == walk::Tri::no) continue;
    out.push_back({b.index, b.x, b.y, b.width, b.height, is_decorative_role(proc::ascii_lower(proc::trim(n.role)))});
  }
  return out;
}

namespace {

HitOutcome walked_point_body(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y) {
  auto c = atspi_connection();
  if (!c) return c.error();
  auto walked = walk::walk_accessible_tree(**c, {}, window, pid);
  if (auto* e = std::get_if<Error>(&walked)) return *e;
  if (std::holds_alternative<walk::NoApplication>(walked)) return Declined{};
  const auto& result = std::get<walk::WalkResult>(walked);
  if (!walk::gnome_frame_trusted(result.frame_index, window, static_cast<std::int32_t>(pid)))
    return Error(walk::kGnomeFrameUnproven);
  std::vector<const walk::SnapshotNode*> shown;
  for (const auto& n : result.nodes)
    if (n.shown && walk::is_actionable(n)) shown.push_back(&n);
  auto pass = walk::element_bounds_pass(result.nodes, result.frame_index, window, pid);
  auto candidates = walked_point_candidates(shown, pass.bounds);
  auto picked = pick_point_candidate(candidates, x, y);
  if (!picked) return Declined{};
  const walk::SnapshotNode& node = *shown[*picked];
  return fire_walked_node(node);
}

}  // namespace

HitOutcome walked_point_activation(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y) {
  auto outcome = atspi_block_on(
      [&] { return with_operation_deadline(kPointDeadline, [&] { return walked_point_body(pid, window, x, y); }); });
  if (!outcome) return Declined{};
  return std::move(*outcome);
}

HitOutcome full_walk_activation(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y,
                                bool leave_inputs_to_pointer) {
  auto outcome = atspi_block_on([&] {
    return with_operation_deadline(kPointDeadline,
                                   [&] { return full_walk_body(pid, window, x, y, leave_inputs_to_pointer); });
  });
  if (!outcome) return Declined{};
  return std::move(*outcome);
}

}  // namespace kiv::platform::atspi
