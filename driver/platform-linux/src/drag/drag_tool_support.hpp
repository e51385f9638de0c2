// What the drag, held-button and cursor tools share: schema fragments, the
// argument readers of their window frames, the window's screenshot scale and
// zoom map, the refusal built from an input error, the time-limited blocking
// step, and the session's held-button table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/held_buttons.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/platform/error.hpp"
#include "session/action_scope.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::drag {

using core::ToolResult;
using ToolContext = std::shared_ptr<core::PlatformToolContext>;

Json coordinate_frame_schema();
Json delivery_mode_schema();
Json cursor_id_schema();
Json from_zoom_schema();

// coordinate_frame "desktop", or else scope "desktop".
bool coordinate_frame_desktop(const Json& args);
// Any JSON number as a double; none otherwise.
std::optional<double> number_arg(const Json& args, std::string_view key);
// "foreground" in any letter case.
bool foreground_mode(const Json& args);
// steps: 0 becomes 1, above `max` becomes `max`.
std::uint64_t working_steps(std::uint64_t steps, std::uint64_t max = 200);
// A coordinate as a signed 32-bit integer, truncated toward zero,
// saturated, NaN giving 0.
std::int32_t truncate_i32(double v);
// "%.1f".
std::string one_decimal(double v);
// "%.0f".
std::string no_decimals(double v);

// The factor from the window's screenshot pixels to its own coordinates
// (1.0 with `_native_window_pixels`), or the snapshot store's refusal.
Expected<double, ToolResult> resolve_action_window(const ToolContext& context, const Json& args, std::uint32_t pid,
                                                   std::uint64_t window);
struct ZoomMap {
  double origin_x = 0, origin_y = 0, scale = 1;
};
// The zoom context of the window in the calling session, or the
// zoom_context_missing refusal.
Expected<ZoomMap, ToolResult> lookup_zoom_map(const ToolContext& context, const Json& args, std::uint32_t pid,
                                              std::uint64_t window);

// An input error as the agent reads it: the pointer tools' one outcome.
ToolResult input_error_result(const Error& error);
ToolResult task_error_result(const std::string& failure);

// 12 s + 40 ms per step + the duration.
std::chrono::milliseconds gesture_time_limit(std::uint64_t duration_ms, std::uint64_t steps);

// Runs `work` on the blocking pool inside a time-limited action step
// (`session::run_action_step`). None when the task stopped abnormally (its
// text goes to `failure`). Not a coroutine, and callers pass named values
// only: g++ 12 destroys temporaries of a co_await expression twice.
template <class T, class F>
core::Task<std::optional<Result<T>>> timed_step(const char* label, std::chrono::milliseconds limit, const F& work,
                                                std::string* failure) {
  std::function<Result<T>()> w = work;
  std::string name = label;
  auto job = [name, limit, w]() -> Result<T> {
    return session::run_action_step<T>(name, limit,
                                       [w](const std::shared_ptr<session::ActionContext>&) { return w(); });
  };
  return tools::run_blocking<Result<T>>(std::move(job), failure);
}

// The held-button table of the tools' shared state, created on first use;
// a hold that outlives its bound is released through the session's master.
std::shared_ptr<actions::HeldButtonTable> held_button_table(const ToolContext& context);
// Releases and forgets the held button of an ended session (blocking).
std::optional<std::string> release_session_held_buttons(const std::string& label, core::PlatformToolContext& context);

// The delivery of the bounded-hold release (the table's releaser).
void release_expired_hold(const std::string& cursor_id, const actions::HeldButton& held);

}  // namespace kiv::platform::drag
