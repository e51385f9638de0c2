// Drag gestures on X11, each a blocking step run inside the action's scope
// (its deadline and cancel stop further input; releases always go out):
// - on the session's own master pointer (background): one real held gesture
//   through the master's XTEST slave; the person's pointer never moves and a
//   focus the window manager moved on the press is given back;
// - on the desktop's core pointer through XTest (desktop scope and the
//   foreground route), with named modifier keys held around it;
// - several paths at once, each on the master of its own session.
// Every press is released on every path, errors and time-outs included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drag/parallel_paths.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::drag {

struct GesturePlan {
  PointI from{0, 0};
  PointI to{0, 0};
  std::uint64_t duration_ms = 500;
  std::uint64_t steps = 20;  // motions after the press; the last one lands on `to`
  std::uint8_t button = 1;
};

// The point of step i of n on the segment (i = n gives `to`), rounded.
PointI step_point(PointI from, PointI to, std::uint64_t i, std::uint64_t n);
// The point at the fraction t (0..1) of a polyline's length, rounded.
PointI polyline_point(const std::vector<PointI>& points, double t);

struct MpxDragReport {
  PointI screen_from{0, 0};
  PointI screen_to{0, 0};
  std::optional<std::uint64_t> own_window;  // a window of the target's process over the start
  std::string own_title;                    // and its title
  bool focus_restored = false;
};

// Background drag on the session's master pointer; points in root
// coordinates. The start point must lie on `window` and be uncovered by
// other applications (target_occluded, point_outside_window otherwise).
Result<MpxDragReport> mpx_drag(const std::string& session_key, std::uint64_t window, const GesturePlan& plan);

// Every item on its own session's master at once: all pressed, glided
// interleaved, then all released. Refuses before any input when a first
// point is not on its window or is covered.
Result<Done> mpx_path_move(const std::vector<ParallelDragItem>& items);

// Held-button steps on the session's master (window-local points): press
// (the button stays down after the call), motion with the button held, and
// release. The person's focus is given back after a press or release that
// moved it.
Result<Done> mpx_held_press(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y,
                            std::uint8_t button);
Result<Done> mpx_held_motion(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y);
Result<Done> mpx_held_release(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y,
                              std::uint8_t button);

// The named modifiers as keysyms, in any letter case: shift, ctrl/control,
// alt/option, cmd/super/meta/win/command; "Unknown modifier: {}" otherwise.
Result<std::vector<std::uint32_t>> modifier_keysyms(const std::vector<std::string>& names);

// The gesture on the core pointer with the modifiers held. `desktop` takes
// the interaction lock and checks the screen lock first (a desktop-scope
// drag); the foreground route runs it inside the focus guard instead.
Result<Done> xtest_drag(const GesturePlan& plan, const std::vector<std::string>& modifiers, bool desktop);

// Moves the desktop's real pointer (desktop-scope move_cursor), under the
// interaction lock and after the screen-lock check.
Result<Done> xtest_pointer_move(std::int32_t x, std::int32_t y);

// Window-local point to root coordinates (TranslateCoordinates).
Result<PointI> window_point_to_root(std::uint64_t window, double x, double y);
// A desktop (root) point into the window's own coordinates.
Result<PointF> desktop_point_to_window_local(std::uint64_t window, double x, double y);

}  // namespace kiv::platform::drag
