// The window road that the keyboard tools share, up to their delivery: the
// element the call names (element_token), the exact target window, the
// refusals that protect background delivery, window-manager chords, the
// pixel focus point, and the blocking step under an action scope in which
// every delivery runs. press_key, hotkey and type_text call these in their
// own order; each step either continues or ends the call with a result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "element/element_focus.hpp"
#include "keyboard/app_family.hpp"
#include "keyboard/key_outcomes.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "pointer/animate_cursor.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "session/action_scope.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::keyboard {

using core::Task;
using core::ToolResult;

// The element a call names, as its snapshot recorded it.
struct ElementTarget {
  atspi::AtspiObjectRef ref;
  std::uint64_t window_id = 0;
  std::uint64_t row = 0;
  std::string role;
  std::string name;
  // As the snapshot store resolved it, for the membership proof.
  std::optional<core::ResolvedElement> resolved;
  element::FocusTarget focus_target() const;
};

// None, the element, or the snapshot store's refusal.
std::variant<std::monostate, ElementTarget, ToolResult> resolve_element_target(
    const std::shared_ptr<core::PlatformToolContext>& context, std::uint32_t pid, const Json& args);

// The named element must still belong to its window before any step uses
// it: none, or the window-scope refusal naming `tool`. On the blocking pool.
Task<std::optional<ToolResult>> prove_element_target(std::string tool, const std::optional<ElementTarget>& element,
                                                     std::uint32_t pid);

struct TargetWindow {
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  bool exact = false;
};
// Without an element or window_id: the pid's X11 windows (all windows for
// pid 0); the active one when listed, else the largest viewable one (a tie
// goes to the later), else the first. Blocking. None when nothing is listed.
std::optional<TargetWindow> choose_target_window(std::uint32_t pid);

// The road's target: the element's window, window_id, or the choice above
// on the blocking pool; the error text result when there is none.
Task<std::variant<TargetWindow, ToolResult>> target_window(std::uint32_t pid, std::optional<std::uint64_t> window_id,
                                                           const std::optional<ElementTarget>& element);

// Background refusals, in order: a Chromium-family target (unless a uinput
// device reaches the X server), a WebKitGTK one, then native Wayland without
// a background route; the driver's own compositor passes them all.
// `family` is the target's, when the caller has read it already. An
// accessibility write into a named element (`keys` false) sends no key:
// native Wayland does not refuse it.
std::optional<ToolResult> background_key_refusals(std::uint32_t pid, RequestedMode mode,
                                                  const std::optional<AppFamily>& family = std::nullopt,
                                                  bool keys = true);

// Window-manager chords in the background: alt+F4 becomes a close request
// for the exact window; other WM bindings are refused (wm_chord_unavailable).
// Blocking; none means deliver as usual.
std::optional<ToolResult> plan_key_delivery(const std::string& key, const std::vector<std::string>& modifiers,
                                            std::uint64_t window, std::uint32_t pid, RequestedMode mode);

// What a background chord would mean to the window manager, from the names
// trimmed and ASCII-lower-cased (option counts as alt, meta/win/cmd as super).
enum class WmChordPlan { none, refuse, close };
WmChordPlan classify_wm_chord(const std::string& key, const std::vector<std::string>& modifiers);
// The modifiers as given, joined with "+", then "+" and the key.
std::string chord_label(const std::string& key, const std::vector<std::string>& modifiers);
// The wm_chord_unavailable refusal for `label` on `pid`.
ToolResult wm_chord_refusal(const std::string& label, std::uint32_t pid);

// Qt runs a shortcut sent to a window that is not active only from a real
// keyboard device: a chord with a command modifier other than shift is
// refused in the background unless `window` is the active one or uinput
// reaches the X server.
bool qt_command_chord(const std::vector<std::string>& modifiers);
std::optional<ToolResult> qt_shortcut_refusal(std::uint32_t pid, std::uint64_t window,
                                              const std::vector<std::string>& modifiers, RequestedMode mode);

struct PixelPoint {
  double x = 0, y = 0;
};
// x and y count only as JSON numbers: both, neither, or the pairing refusal;
// with an element the "either ... not both" refusal.
std::variant<std::optional<PixelPoint>, ToolResult> pixel_point_arg(const std::string& tool, const Json& args,
                                                                    bool has_element);

// Runs `step` on the blocking pool inside an action scope whose time-out is
// `budget` (an outer deadline wins); the time-out is the foreground_timeout
// failure naming `label`. None when the pool job failed ("Task error: " and
// the text in `failure`). Not a coroutine, so nothing it is given is copied
// into a coroutine frame.
template <class T>
Task<std::optional<Result<T>>> blocking_action_step(std::string label, session::Clock::duration budget,
                                                    std::function<Result<T>()> step, std::string* failure) {
  auto work = [label = std::move(label), budget, step = std::move(step)]() -> Result<T> {
    return session::run_action_step<T>(label, budget,
                                       [step](const std::shared_ptr<session::ActionContext>&) { return step(); });
  };
  return tools::run_blocking<Result<T>>(std::move(work), failure);
}

inline constexpr auto kKeyStepBudget = std::chrono::milliseconds(12040);

// The agent cursor's lead-in of a key tool: it glides to the named element,
// else to the pixel point in the window, else to where it can (feedback
// only; it never changes the call).
Task<void> key_tool_glide(const Json& args, std::uint64_t window, std::uint32_t pid,
                          const std::optional<ElementTarget>& element, std::optional<PixelPoint> pixel);

// Where a key tool acts, as the agent cursor is told it: the window, the
// named element, else the pixel point in the window.
pointer::CursorActionTarget key_tool_cursor_target(std::uint64_t window, std::uint32_t pid,
                                                   const std::optional<ElementTarget>& element,
                                                   std::optional<PixelPoint> pixel);

}  // namespace kiv::platform::keyboard
