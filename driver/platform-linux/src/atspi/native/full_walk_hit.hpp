// The last point route: no question to the application about what lies
// under the point, but a walk of the target window's elements, the extents
// of every element that could take a click, and the activation action of
// the smallest one that holds the point.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "atspi/native/hit_activation.hpp"
#include "atspi/native/point_rules.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::atspi {

// Whether the walk examines a node's extents: it has an action and a
// Component, is not reported disabled, and is no container, web document
// or window frame.
bool full_walk_examines(const walk::SnapshotNode& node);

// The nodes of the target window the route may consider: with the window's
// frame proven, that frame's nodes; without it, all nodes only when the
// process shows a single top-level frame; none otherwise (the hit could lie
// in another window).
std::optional<std::vector<const walk::SnapshotNode*>> full_walk_scope(const walk::WalkResult& walked,
                                                                      std::uint64_t window);

// (x, y) relative to the target window. Blocking, under the live-route
// limit; a body that overruns it declines.
HitOutcome full_walk_activation(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y,
                                bool leave_inputs_to_pointer);

}  // namespace kiv::platform::atspi
