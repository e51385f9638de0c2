// The click's slow steps before any pointer input (the element's placement,
// its background accessibility action) raced against a 30 s limit, and what
// a failed background action leads to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kiv/platform/error.hpp"
#include "x11/windows.hpp"
#include "session/action_scope.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {

inline constexpr std::chrono::milliseconds kClickStepTimeout{30'000};

// Runs `work` (returning Result<T>) on a thread of its own in a scope of its
// own; when `limit` passes first the scope's sockets are shut and the step
// fails at once with the foreground_timeout kind, the work's outcome being
// dropped when it ends. A thrown fault becomes a "Task error: ..." failure.
// None only when the blocking task itself stopped (its text goes to
// `failure`). Not a coroutine, so `work` is never copied into a frame.
template <class T, class F>
Task<std::optional<Result<T>>> click_step_timeout(std::string label, F work,
                                                  std::chrono::milliseconds limit = kClickStepTimeout,
                                                  std::string* failure = nullptr) {
  std::function<Result<T>()> body = std::move(work);
  auto job = [label = std::move(label), limit, body]() -> Result<T> {
    return session::run_action_step<T>(label, limit,
                                       [body](const std::shared_ptr<session::ActionContext>&) { return body(); });
  };
  return run_blocking<Result<T>>(std::move(job), failure);
}

// Where a background element action that did not succeed leads.
enum class ElementActionFailure {
  stale_token,         // the observed accessible is gone
  activation_unknown,  // foreground native Hyprland: its effect is unknown
  sent_unknown,        // sent, its answer failed: its effect is unknown
  timed_out,           // no answer within the step's limit
  pointer_route,       // anything else, the task's own failure included
};

// `error` is null when the step's task stopped without a result.
ElementActionFailure element_action_failure(const Error* error, bool hyprland_foreground);

// A right or double click's element point (`window_center`, window-local)
// checked against its X11 window's root position and size: outside it, the
// point-outside-window failure in the bounds step's context; none inside.
std::optional<Error> element_point_outside_x11_window(std::uint64_t window, std::pair<double, double> window_center,
                                                      const x11::Rect& frame);

}  // namespace kiv::platform::tools
