// Screen frames of a snapshot's actionable elements, in a coordinate frame
// that can be proven: window coordinates shifted by the window's known
// origin, screen coordinates rebased onto the X11 window, screen coordinates
// as reported, or none at all with a note that says why.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "atspi/native/deadline.hpp"
#include "walk/snapshot_types.hpp"

namespace kiv::platform::walk {

inline constexpr const char* kOriginNote =
    "the compositor window origin could not be proven; element frames are omitted. Use element_token clicks instead "
    "of pixel coordinates.";
inline constexpr const char* kScopeNote =
    "the window scope could not be proven; element frames are omitted. Use element_token clicks instead of pixel "
    "coordinates.";
inline constexpr const char* kNiriNote =
    "the toolkit frame includes client-side decoration margins and does not match niri's window size, so shifted "
    "element frames were not published. Use element_token clicks; to get frames, set niri's prefer-no-csd window "
    "rule for this app and re-read.";

// Runs under the current operation deadline.
BoundsPassOutcome element_bounds_pass(const std::vector<SnapshotNode>& nodes, std::optional<std::uint64_t> frame_filter,
                                      std::uint64_t window_id, std::uint32_t pid);

struct BoundsFrameContext {
  bool origin_proven = false;
  std::int32_t offset_x = 0, offset_y = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> screen_size;
  std::optional<std::pair<std::int32_t, std::int32_t>> web_content_offset;
  bool native_wayland_client = false;
};

// The element frames of the candidates (shown, actionable nodes; a node's
// position among them is its index), at most 8 queries in flight, until
// `budget_deadline`; in the order they finished.
std::vector<ElementBounds> query_element_bounds(const std::vector<const SnapshotNode*>& candidates,
                                                std::optional<std::uint64_t> frame_filter,
                                                const BoundsFrameContext& context,
                                                atspi::Clock::time_point budget_deadline);

// The X11 rebase: the toolkit reports its top-level frame at (0, 0) (within
// 2 px) with the X11 window's exact size, so every screen reading is off by
// the window's root position.
struct FrameRebaseFacts {
  std::optional<atspi::Extents> toolkit_frame;  // screen extents of the frame node
  std::optional<atspi::Extents> client;         // the X11 window's root position and size
  std::optional<atspi::Extents> outer;          // the window manager's frame
};
std::optional<std::pair<std::int32_t, std::int32_t>> frame_rebase(const FrameRebaseFacts& facts);
std::optional<std::pair<std::int32_t, std::int32_t>> detect_x11_frame_rebase(const std::vector<SnapshotNode>& nodes,
                                                                             std::optional<std::uint64_t> frame_filter,
                                                                             std::uint64_t window_id);

// The shift of window-relative readings: the origin, pushed right and down
// by negative frame margins (saturating).
std::pair<std::int32_t, std::int32_t> screen_offset(std::pair<std::int32_t, std::int32_t> start,
                                                    const std::optional<atspi::Extents>& window_frame);

bool is_window_like_role(const std::string& role);

}  // namespace kiv::platform::walk
