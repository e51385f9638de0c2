#include "actions/foreground_scroll_task.hpp"

#include "focus/exact_foreground.hpp"
#include "input/wayland_pointer.hpp"

namespace kiv::platform::actions {

Result<focus::GuardedOutcome> run_foreground_scroll_task(ForegroundScrollTask task) {
  auto previous = session::enter_action_scope(task.context);
  Result<focus::GuardedOutcome> out = fail(session::foreground_timeout_error());
  if (!task.context || !(task.context->expired() || task.context->cancelled())) {
    const auto pid = task.pid;
    const auto window = task.window;
    focus::ForegroundBody body;
    body.body_activates_target = true;
    body.action = [&task, pid, window]() -> Result<Done> {
      return input::wayland_activating_scroll_step(pid, window, task.point, task.direction, task.amount);
    };
    out = focus::run_in_exact_foreground(focus::ForegroundTarget{static_cast<std::int32_t>(pid), window}, body);
  }
  session::exit_action_scope(std::move(previous));
  return out;
}

}  // namespace kiv::platform::actions
