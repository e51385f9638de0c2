// The agent cursor beside a drag: the glide drawn along a gesture while it
// runs (joined with the gesture's step, so the call returns only when both
// have ended), the start glide to a window drag's first point, and the
// cursor's pose after a step of a route that moves it step by step.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kiv/core/pipeline/driver_tool.hpp"
#include "pointer/agent_cursor.hpp"

namespace kiv::platform::drag {

// Where the cursor is drawn relative to the point it acts on: 16 pixels
// along its rest heading, so its tip, not its body, covers the point.
inline constexpr pointer::ScreenPoint kCursorFrameOffset{11.313708498984761, 11.31370849898476};

struct CursorGlide {
  std::string key;
  pointer::ScreenPoint start;
  pointer::ScreenPoint end;  // screen points
  std::uint64_t duration_ms = 0;
  std::uint64_t steps = 1;
};

// Shows the cursor with a held button, draws steps + 1 frames from start to
// end with the duration spread evenly over them (on the run-time's timer),
// and shows the button released. Never fails; a glide dropped while it
// waits still shows the button released.
core::Task<void> drag_cursor_glide(CursorGlide glide);

// The glide to a point before a gesture (a glide with no overlay to wait
// for ends at once).
void drag_cursor_glide_step(const std::string& key, pointer::ScreenPoint point);

// The start glide of a window drag: glides there, records the position and
// tells the cursor it rests there.
void start_glide(const std::string& key, pointer::ScreenPoint point);

// The cursor's pose at a screen point after a step: drawn at the point plus
// the frame offset, at the rest heading; the point itself is recorded.
void show_cursor_pose(const std::string& key, pointer::ScreenPoint point);

// Runs a gesture's step together with its glide; the step's answer is the
// answer. Callers pass named values only (see timed_step).
template <class T>
core::Task<T> joined_with_glide(core::Task<T> step, CursorGlide glide) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto drawing = drag_cursor_glide(std::move(glide));
  auto both = std::move(drawing) && std::move(step);
  auto answer = co_await std::move(both);
  co_return answer;
}

}  // namespace kiv::platform::drag
