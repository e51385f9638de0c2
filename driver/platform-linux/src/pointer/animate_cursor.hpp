// The agent cursor's lead-in before an action lands: work out where the
// input will arrive (an element's centre or a window point on the screen),
// fall back to the window's centre or the pointer when that cannot be
// worked out, tell the cursor the target window and glide it there.
// Feedback only: it never fails the action and never moves the person's
// pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "actions/action_frame.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "pointer/agent_cursor.hpp"

namespace kiv::platform::pointer {

struct CursorActionTarget {
  std::uint64_t window = 0;  // 0: none
  std::uint32_t pid = 0;
  std::optional<actions::TargetDescription> element;  // the element the action addresses
  std::optional<ScreenPoint> window_point;             // a point in the window's own pixels
  // Without a session label, glide only when this is set and an element is
  // given.
  bool glide_without_session = false;
};

// The screen point of the action: the element's centre, else the window
// point on the screen; none when neither can be worked out. Blocking.
std::optional<ScreenPoint> action_screen_point(const CursorActionTarget& target);

struct CursorFallback {
  std::optional<ScreenPoint> anchor;   // the window's centre
  std::optional<ScreenPoint> pointer;  // only when there is no anchor
};
// At most one of the two points. Blocking.
CursorFallback agent_cursor_fallback_points(std::uint64_t window, std::uint32_t pid);

// The first finite point of target, last, the fallback's anchor and its
// pointer position.
std::optional<ScreenPoint> cursor_destination(const std::optional<ScreenPoint>& target,
                                              const std::optional<ScreenPoint>& last, const CursorFallback& fallback);

// The glide of one cursor to a known screen point.
core::Task<void> move_agent_cursor_step(std::string key, ScreenPoint point);

// The lead-in of an action with these arguments (read for session,
// _session_id and cursor_id).
core::Task<void> animate_agent_cursor(Json args, CursorActionTarget target);

}  // namespace kiv::platform::pointer
