// The compositor branch of the guarded foreground run. On Wayland the driver
// can neither read nor move the keyboard focus itself: a trusted compositor
// adapter (niri, Sway, KWin, GNOME Shell) reads the person's focus, focuses
// the exact target (proved by pid and window id), confirms it from the
// compositor's own state, runs the action and gives the focus back. Without
// an adapter that can confirm the exact target, nothing is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "focus/focus_guard.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

// The target of the compositor run in progress on this thread (set for the
// run, then put back), read by the keyboard back ends.
std::optional<ForegroundTarget> current_foreground_target();

// Pointer input inside a compositor run calls this first: when the run moved
// the focus, it waits (within the action's time) until the compositor shows
// the change, since a press before that hits the old layout. Once per run.
void wait_until_focus_change_shown();

// "foreground_unavailable: " + detail.
Error foreground_unavailable_error(const std::string& detail);
// "foreground_timeout" or "foreground_unavailable" when the text begins with it.
std::optional<std::string> refusal_code_of(const Error& error);
// A refusal passes unchanged; anything else becomes foreground_unavailable.
Error as_refusal(const Error& error);

// Combines an action's result with the restore's (a failed restore never
// hides a failed action; input that landed is said to have landed).
Result<Done> combine_with_restore(Result<Done> action, const std::optional<Error>& restore);

// The pre-input check of every compositor route: on niri the focus is read
// back (the target must hold it) and handed to the screen-lock probe; then
// the action runs.
Result<Done> run_compositor_action(std::uint64_t window, const std::function<Result<Done>()>& action);

// niri's focused window id, none when nothing is focused (1 s budget).
Result<std::optional<std::uint64_t>> niri_focused_window_id();

// KWin window ids the driver hands out: 0xE0000000 + index.
bool kwin_window_id(std::uint64_t window);
std::string kwin_input_binding_refusal(std::uint64_t window);

// The compositor branch: niri when its native input is active, Sway when its
// tree has the window, KWin ids, the GNOME Shell helper; otherwise the
// refusal "no trusted Wayland compositor adapter can confirm ...".
Result<Done> run_compositor_focus_guard(const ForegroundTarget& target, const std::function<Result<Done>()>& action);

// The two facts of the cached session detection the guarded run branches
// on: native Wayland input switched on, and switched on while the native
// focus route (niri's IPC) does not serve it: the compositor is the
// driver's own, or the native input paths are not active.
struct WaylandSessionFlags {
  bool native_input = false;
  bool native_input_unserved = false;
};
WaylandSessionFlags wayland_session_flags();

// What a guarded run sends. A body with `body_activates_target` brings its
// exact window (pid and window) forward and proves it itself before any
// input, or refuses; where native input is on but not served by the native
// focus route, the run then skips its own focus steps and only checks the
// screen lock (tolerantly) before running it.
struct ForegroundBody {
  std::function<Result<Done>()> action;
  bool body_activates_target = false;
};

// The guarded run for the session: the compositor branch on a Wayland
// session, else the X11 branch with `options`.
Result<GuardedOutcome> run_session_focus_guard(const ForegroundTarget& target, const GuardOptions& options,
                                               const ForegroundBody& body);
Result<GuardedOutcome> run_session_focus_guard(const ForegroundTarget& target, const GuardOptions& options,
                                               const std::function<Result<Done>()>& action);

}  // namespace kiv::platform::focus
