// A toolkit that draws its own window frame on sway (Chromium on Wayland)
// reads window-relative extents from its surface's corner, outside the
// shadow margin it leaves around the content that sway places. The margin
// shows as the frame's window reading being larger than sway's content by
// the same amount on every side.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "atspi/native/bounded.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::walk {

// The margin (left, top) when the frame's window reading starts at (0, 0) and
// exceeds the content (width, height) by the same even amount on both axes,
// at most 64 pixels a side; none otherwise (then nothing is guessed).
std::optional<std::pair<std::int32_t, std::int32_t>> symmetric_surface_margin(const atspi::Extents& frame_reading,
                                                                              std::int32_t content_width,
                                                                              std::int32_t content_height);

// The margin of the window's frame node (the first window-like node with a
// Component in `filter`'s entry), measured against sway's content size of the
// window (`window_id`, else the process's main window). None off sway, on a
// native Wayland session's other compositors and on X11. Under the current
// operation deadline.
std::optional<std::pair<std::int32_t, std::int32_t>> sway_surface_margin(const std::vector<SnapshotNode>& nodes,
                                                                         std::optional<std::uint64_t> filter,
                                                                         std::uint64_t window_id, std::int32_t pid);

}  // namespace kiv::platform::walk
