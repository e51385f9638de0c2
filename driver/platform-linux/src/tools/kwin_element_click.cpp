#include "tools/kwin_element_click.hpp"

#include "focus/compositor_guard.hpp"
#include "focus/compositor_kwin.hpp"
#include "pointer/pointer_common.hpp"
#include "tools/pointer_scope.hpp"

namespace kiv::platform::tools {

std::string kwin_element_click_refusal_text(std::uint64_t window) {
  return "foreground_unavailable: an element click on KWin window " + std::to_string(window) +
         " has no pointer fallback; click the element's pixel with x and y instead";
}

Task<std::optional<ToolResult>> kwin_element_pointer_refusal(bool click_tool, std::string tool, std::uint32_t pid,
                                                             std::uint64_t window, actions::RequestedMode mode) {
  if (window == 0) co_return std::nullopt;
  auto live_job = [window] { return focus::kwin_window_id_live(window); };
  auto live = co_await run_blocking<bool>(live_job);
  if (!live || !*live) co_return std::nullopt;
  if (mode != actions::RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  if (click_tool) co_return pointer::outcome_from_input_error(Error(kwin_element_click_refusal_text(window)));
  // The press train goes to KWin's compositor adapter, which refuses it: the
  // input gate it needs is not loaded, or this build has no libei to bind
  // input to the window. Should the adapter ever run the action, it still
  // sends nothing.
  ScopedStep step(tool);
  auto job = [scope = step.scope(), pid, window]() -> Result<Done> {
    ScopeEntry entered(scope);
    return focus::run_compositor_focus_guard({static_cast<std::int32_t>(pid), window},
                                             []() -> Result<Done> { return fail(focus::kKwinNoLibeiRefusal); });
  };
  std::string failure;
  auto done = co_await run_blocking<Result<Done>>(job, &failure);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (*done) co_return pointer::outcome_from_input_error(Error(focus::kKwinNoLibeiRefusal));
  co_return pointer::outcome_from_input_error(step.translate((*done).error()));
}

}  // namespace kiv::platform::tools
