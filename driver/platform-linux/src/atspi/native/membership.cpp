#include "atspi/native/membership.hpp"

#include "atspi/native/session_facts.hpp"
#include "session/wayland_session.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::atspi {

const walk::SnapshotNode* find_walked_element(const ElementIdentity& id, const std::vector<walk::SnapshotNode>& nodes) {
  if (const auto* recorded = std::get_if<RecordedIdentity>(&id)) {
    for (const auto& n : nodes) {
      if (n.resolved_ref && n.resolved_ref->first == recorded->first && n.resolved_ref->second == recorded->second) {
        return &n;
      }
    }
    return nullptr;
  }
  if (const auto* address = std::get_if<CachedAddress>(&id)) {
    for (const auto& n : nodes) {
      if ((n.resolved_ref && n.resolved_ref->first == address->ref) ||
          (n.bus_name == address->ref.bus_name && n.path == address->ref.path)) {
        return &n;
      }
    }
    return nullptr;
  }
  std::uint64_t row = std::get<std::uint64_t>(id);
  std::uint64_t seen = 0;
  for (const auto& n : nodes) {
    if (!n.shown || !walk::is_actionable(n)) continue;
    if (seen++ == row) return &n;
  }
  return nullptr;
}

Result<Done> window_membership_walk(const ElementIdentity& id, const std::optional<std::vector<std::uint64_t>>& gnome_ids,
                                    std::uint64_t window_id, std::uint32_t pid, Clock::duration limit) {
  auto outcome = with_operation_deadline(limit, [&]() -> Result<Done> {
    auto c = atspi_connection();
    if (!c) return fail(c.error());
    auto walked = walk::walk_accessible_tree(**c, {}, window_id, pid);
    if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
    if (std::holds_alternative<walk::NoApplication>(walked)) {
      return fail("no AT-SPI application for pid " + std::to_string(pid));
    }
    const auto& result = std::get<walk::WalkResult>(walked);
    const walk::SnapshotNode* node = find_walked_element(id, result.nodes);
    if (node == nullptr) return fail(window_membership_unproven("the element is no longer in the application's accessibility tree"));
    if (!result.frame_index) {
      if (window_id == 0) return Done{};
      if (gnome_ids && gnome_ids->size() == 1 && gnome_ids->front() == window_id) return Done{};
      return fail(window_membership_unproven(
          "the accessibility frame of this GNOME window is unproven and its process has other windows"));
    }
    if (node->toplevel_index != *result.frame_index) {
      return fail(window_membership_unproven("element does not belong to the requested window"));
    }
    return Done{};
  });
  if (!outcome) return fail(window_membership_unproven("the window-membership walk timed out (app unresponsive to AT-SPI)"));
  return std::move(*outcome);
}

Result<MembershipVerdict> verify_window_membership(const ElementIdentity& id, std::uint32_t pid,
                                                   std::uint64_t window_id) {
  auto s = session::cached_wayland_session();
  if (!s.native() || s.hyprland()) return MembershipVerdict{true};
  auto ids = gnome_shell_window_ids(pid);
  if (!ids && !gnome_shell_present()) return MembershipVerdict{true};
  auto proven = atspi_block_on([&] { return window_membership_walk(id, ids, window_id, pid, std::chrono::seconds(6)); });
  if (!proven) return fail(proven.error());
  return MembershipVerdict{false};
}

}  // namespace kiv::platform::atspi
