// Whether an application's accessibility frame may stand for a GNOME Shell
// window. On such a session the tree carries no compositor window id, so a
// frame is accepted as the target window only when the shell's helper shows
// the process has exactly that window (or the walk itself proved the frame).
#pragma once

#include <cstdint>
#include <optional>

#include "kiv/platform/error.hpp"

namespace kiv::platform::walk {

inline constexpr const char* kGnomeFrameUnproven =
    "the accessibility frame of this GNOME window is unproven and its process has other windows";
inline constexpr const char* kNotRequestedWindow = "element does not belong to the requested window";

// Blocking: the helper's word that `window_id` is the process's only window
// (yes where no such proof is needed or possible off GNOME Shell).
bool gnome_single_window_check(std::int32_t pid, std::uint64_t window_id, bool target_entry_known);

// Runs the check on a thread of its own, bounded by the current operation's
// call budget (at most 3 s); no when the deadline has passed, the check is
// late or it fails. Never fails.
bool gnome_frame_trusted(std::optional<std::uint64_t> target_entry, std::uint64_t window_id, std::int32_t pid);

// Blocking. Passes, or fails with a window_membership_unproven error that
// reads kGnomeFrameUnproven or kNotRequestedWindow.
Result<Done> gnome_membership_precheck(std::optional<std::uint64_t> target_entry, std::uint64_t window_id,
                                       std::uint64_t element_entry, std::int32_t pid);

}  // namespace kiv::platform::walk
