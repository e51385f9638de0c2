#include "actions/consent_allow_click.hpp"

#include <limits>
#include <variant>

#include "browser/consent_ui.hpp"
#include "focus/focus_guard.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/exact_foreground.hpp"
#include "kiv/core/browser/refusal.hpp"
#include "pointer/point_hit.hpp"
#include "pointer/pointer_delivery.hpp"
#include "session/narrowed_scope.hpp"
#include "session/wayland_session.hpp"
#include "wayland/virtual_pointer.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::actions {

namespace {

constexpr const char* kNotSettled = "Chromium remote-debugging consent did not settle within its bounded attempt";
constexpr const char* kStale = "the exact Chromium remote-debugging consent action became stale";
constexpr const char* kFailed = "the exact browser consent action failed: ";
constexpr const char* kNotOwned = "the approved browser window changed ownership before consent";

bool x11_session() { return session::cached_wayland_session().mode == session::WaylandMode::not_wayland; }

// On X11 the window must be one of the process's own listed windows (the
// compositor routes prove the pid and window themselves).
bool x11_window_owned(std::uint32_t pid, std::uint64_t window) {
  for (const auto& w : x11::x11_list_windows(pid))
    if (w.window_id == window) return true;
  return false;
}

}  // namespace

bool consent_click_found_no_alert(const std::string& task_output) {
  return task_output == std::string(kFailed) + kStale;
}

Result<std::pair<std::int32_t, std::int32_t>> consent_allow_point(const browser::UiWalk& walk) {
  const auto bounds = browser::consent_bounds(walk);
  auto found = browser::find_native_consent_buttons(browser::consent_nodes(walk), bounds);
  if (const auto* refusal = core::refusal_of(found)) return fail(refusal->message);
  const auto& buttons = std::get<std::optional<browser::ConsentButtons>>(found);
  if (!buttons) return fail(kStale);
  // The first usable rectangle of the button, in walk order.
  const browser::ConsentBounds* rect = nullptr;
  for (const auto& b : bounds)
    if (b.id == buttons->approve && b.width >= 2 && b.height >= 2) {
      rect = &b;
      break;
    }
  if (rect == nullptr) return fail("the exact Allow action had empty screen bounds");
  const std::int64_t x = std::int64_t{rect->x} + rect->width / 2;
  const std::int64_t y = std::int64_t{rect->y} + rect->height / 2;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (x > kMax) return fail("Allow button center x overflowed");
  if (y > kMax) return fail("Allow button center y overflowed");
  return std::make_pair(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
}

bool x11_point_on_process_window(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y) {
  auto top = pointer::point_top_level_window(x, y);
  if (!top) return false;
  if (*top == window || top == pointer::top_level_ancestor(window)) return true;
  // The browser may show its alert as a window of its own.
  for (const auto& w : x11::x11_list_windows(pid))
    if (w.window_id == *top || top == pointer::top_level_ancestor(w.window_id)) return true;
  return false;
}

Result<Done> click_native_consent_allow(std::uint32_t pid, std::uint64_t window) {
  if (x11_session() && !x11_window_owned(pid, window)) return fail(kNotOwned);
  // Only the approved window's own top-level is walked; a walk that fails
  // leaves nothing to press.
  auto walked = browser::trusted_window_walk(pid, window);
  const browser::UiWalk empty;
  const auto& walk = std::holds_alternative<browser::UiWalk>(walked) ? std::get<browser::UiWalk>(walked) : empty;
  auto point = consent_allow_point(walk);
  if (!point) return fail(point.error());
  if (!x11_session()) return wayland::wayland_pointer_click(point->first, point->second, 1, 1);
  if (!x11_window_owned(pid, window)) return fail(kNotOwned);
  if (!x11_point_on_process_window(pid, window, point->first, point->second))
    return fail("another window covers the exact Allow button; nothing was clicked");
  return pointer::xtest_click_at(point->first, point->second, 1, 1, {});
}

std::optional<std::string> run_consent_click_task(ConsentClickTask task) {
  // The attempt's deadline bounds every event: a carried context that ends
  // later is narrowed to the attempt, and still follows the caller's cancel.
  session::NarrowedContext narrowed(task.context, task.deadline);
  const auto& context = narrowed.context();
  std::optional<std::string> out;
  auto previous = session::enter_action_scope(context);
  if (std::chrono::steady_clock::now() >= task.deadline || context->cancelled()) {
    out = kNotSettled;
  } else if (x11_session() && !x11_window_owned(task.pid, task.window)) {
    // Not even activated: a window the process does not own is not the
    // approved one.
    out = std::string(kFailed) + kNotOwned;
  } else {
    // The proof also demands the approved process, not only the window.
    focus::ForegroundProbeOptions probe;
    probe.expected_pid = task.pid;
    focus::ForegroundBody body;
    body.action = [&] { return click_native_consent_allow(task.pid, task.window); };
    auto run = focus::run_in_exact_foreground(focus::ForegroundTarget{static_cast<std::int32_t>(task.pid), task.window},
                                              body, probe);
    if (!run) out = kFailed + run.error().message();
  }
  session::exit_action_scope(std::move(previous));
  return out;
}

}  // namespace kiv::platform::actions
