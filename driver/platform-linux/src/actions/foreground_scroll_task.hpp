// The scroll tool's foreground wheel on native Wayland as a task of its own
// on the blocking pool: the caller's action context is carried onto the
// pool thread and made current for exactly the length of the guarded run,
// so the caller's deadline and cancel bound every step of it there.
//
// The body is the scroll step that brings its exact window forward itself:
// where native input is on but not served by the native focus route, the
// guarded run skips its own focus steps for it; the step then focuses and
// confirms the exact window through the compositor adapter that knows it,
// or refuses. No wheel turns once the context's time is up or it was
// cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "focus/focus_guard.hpp"
#include "kiv/platform/error.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::actions {

struct ForegroundScrollTask {
  std::shared_ptr<session::ActionContext> context;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  // In the window's pixels; none scrolls at the window's middle.
  std::optional<std::pair<std::int32_t, std::int32_t>> point;
  std::string direction;
  std::uint32_t amount = 0;
};

// The task body: the guarded run's outcome, its error passed on unchanged.
// A context already out of time or cancelled gives the foreground_timeout
// refusal without any focus change or input.
Result<focus::GuardedOutcome> run_foreground_scroll_task(ForegroundScrollTask task);

}  // namespace kiv::platform::actions
