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
#include "walk/snapshot_types.hpp"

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

// The walked-tree route of native Wayland sessions, where no X11 query says
// which window is on top: (x, y) in the space of the element frames the walk
// publishes for the window. The element under the point among the shown
// actionable elements the frames pass bounded (no window frames, none
// reported disabled) gets its activation action. Blocking, under the
// live-route limit; a body that overruns it declines.
HitOutcome walked_point_activation(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y);

// The candidates of the walked route: one per published frame whose element
// is no window frame and not reported disabled. `candidates` are the shown
// actionable nodes the frames are numbered by.
std::vector<PointCandidate> walked_point_candidates(const std::vector<const walk::SnapshotNode*>& candidates,
                                                    const std::vector<walk::ElementBounds>& bounds);

}  // namespace kiv::platform::atspi
