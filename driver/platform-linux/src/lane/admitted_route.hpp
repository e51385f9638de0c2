// Lane calls that belong to a live session of their caller: the call is
// admitted to its session (counted in flight until its input has been
// sent, so ending the session waits for it) and its route runs on the
// blocking pool. The caller's cancel flag is set whenever it stops waiting;
// the lane notices it between waits.
//
// Awaiting an admitted route's answer honours the caller's cancellation (a
// cancelled tool call, or a caller racing the route against its deadline):
// the flag is set at once, and the answer follows as soon as the lane has
// stopped: `ActionCancelled` when nothing was sent, an unknown delivery when
// input was already out. The session call has ended by then.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/platform/error.hpp"
#include "lane/lane_protocol.hpp"

namespace kiv::core {
class SessionRegistry;
}

namespace kiv::platform::lane {

// `session` when a non-empty string, else `_session_id` under the same rule.
std::optional<std::string> lane_session_arg(const Json& args);

// The route step: runs on the blocking pool with the call's cancel flag.
using RouteStep = std::function<LaneResult<Json>(const CancelFlag&)>;

// What the caller awaits: the route's answer, or why the task failed. The
// flag is set when the wait is cancelled or dropped, and when it ends.
using RouteAnswer = std::variant<LaneResult<Json>, std::string>;
struct AdmittedRoute {
  CancelFlag cancel;
  core::Task<RouteAnswer> answer;
};

// The refusal (background_unavailable with the admission's detail), or the
// started route.
std::variant<core::ToolResult, AdmittedRoute> spawn_admitted_route(const Json& args, RouteStep step,
                                                                   std::shared_ptr<core::SessionRegistry> registry = {});

// One background action through the admitted lane, as the tool's result.
core::Task<core::ToolResult> dispatch_admitted_action(IsolatedInputAction action, Json args, std::uint64_t window,
                                                      std::uint32_t pid,
                                                      std::shared_ptr<core::SessionRegistry> registry = {});

// Background actions through the admitted lane; several are one sequence
// (the key steps of a text).
core::Task<core::ToolResult> dispatch_admitted_actions(std::vector<IsolatedInputAction> actions, Json args,
                                                       std::uint64_t window, std::uint32_t pid,
                                                       std::shared_ptr<core::SessionRegistry> registry = {});

// Foreground actions through the compositor input plug-in (several are one
// sequence).
core::Task<core::ToolResult> dispatch_hyprland_plugin_actions(std::vector<IsolatedInputAction> actions, Json args,
                                                               std::uint64_t window, std::uint32_t pid,
                                                               std::shared_ptr<core::SessionRegistry> registry = {});
// One foreground action through the compositor input plug-in.
core::Task<core::ToolResult> dispatch_hyprland_plugin_action(IsolatedInputAction action, Json args,
                                                              std::uint64_t window, std::uint32_t pid,
                                                              std::shared_ptr<core::SessionRegistry> registry = {});

// The wheel steps of one scroll: amount (1..50, times 3 for a page) cut into
// steps of at most 100, or "unsupported scroll amount" / "unsupported scroll
// direction" (exact words up, down, left, right).
kiv::Expected<std::vector<IsolatedInputAction>, std::string> plan_scroll_steps(
    std::optional<std::pair<double, double>> point, const std::string& direction, std::uint64_t amount, bool page);

// The agent cursor that follows a lane drag: its key and the number of
// steps its glide is drawn in.
struct DragCursor {
  std::string key;
  std::uint64_t steps = 1;
};

// The drag tool's lane road: one drag action through the admitted lane (the
// plug-in's foreground route when `foreground`) with a start signal. Both
// ends are first placed on the desktop for the cursor; a point that cannot
// be placed ends the call before admission. Once the plug-in acknowledges
// that the drag has started, the cursor is placed at the start and glides
// to the end until the lane answers (a glide still running then is
// dropped); a drag that never started moves no cursor. A foreground call
// the session does not admit is an unsupported operation.
core::Task<core::ToolResult> dispatch_admitted_drag(IsolatedInputAction drag, Json args, std::uint64_t window,
                                                    std::uint32_t pid, bool foreground, DragCursor cursor,
                                                    std::shared_ptr<core::SessionRegistry> registry = {});

// Shows the agent cursor `name` at the desktop point, without a heading
// (feedback only; an empty name or a switched-off cursor is ignored).
void place_agent_cursor(const std::string& name, std::pair<double, double> point);

// A window-local point of the drag tool in global pointer coordinates: rounded
// half away from zero and saturated; on niri placed by the compositor's
// layout (its refusals are the error), elsewhere plus the window's origin
// when the window is found (unchanged when it is not).
Result<std::pair<std::int32_t, std::int32_t>> drag_point_to_global(std::uint64_t window, double x, double y);
// The window's origin as the session knows it (Hyprland client list on
// Hyprland, the session's window list on another Wayland compositor, the X
// server otherwise); none when not found.
std::optional<std::pair<std::int32_t, std::int32_t>> session_window_origin(std::uint64_t window);

}  // namespace kiv::platform::lane
