// Proof that a cached element is still in its application's tree and inside
// the window an action names, by walking the process's tree afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "atspi/native/deadline.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::atspi {

// The identity a snapshot recorded (own and top-level references), or the
// element's row among the actionable shown nodes.
using RecordedIdentity = std::pair<AtspiObjectRef, AtspiObjectRef>;
// The element's own stored address: the walked element must be that object,
// so a row that now names another element proves nothing.
struct CachedAddress {
  AtspiObjectRef ref;
};
using ElementIdentity = std::variant<RecordedIdentity, std::uint64_t, CachedAddress>;

const walk::SnapshotNode* find_walked_element(const ElementIdentity& id, const std::vector<walk::SnapshotNode>& nodes);

// Errors of the kind WindowMembershipUnproven say what was not proven.
Result<Done> window_membership_walk(const ElementIdentity& id, const std::optional<std::vector<std::uint64_t>>& gnome_ids,
                                    std::uint64_t window_id, std::uint32_t pid, Clock::duration limit);

// The blocking entry: a proof only on native Wayland off Hyprland, with a 6 s
// limit. `skipped` is true when no proof was needed.
struct MembershipVerdict {
  bool skipped = false;
};
Result<MembershipVerdict> verify_window_membership(const ElementIdentity& id, std::uint32_t pid,
                                                   std::uint64_t window_id);

}  // namespace kiv::platform::atspi
