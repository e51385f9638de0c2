// The guarded foreground run: the one road by which input that must reach
// one exact window in the foreground is sent. In order: the interaction
// lock, the person's prior focus, the exact target activated and proved,
// the screen-lock probe, the action, the window-change wait, the restore of
// the prior focus and the focus outcome. Every wait is clipped to the
// thread's action deadline.
//
// Rules kept on every path: a refusal before the action means no input was
// sent; the lock is released on every exit; a failed restore never hides a
// failed action. Input that landed but whose focus could not be given back
// is reported as done, with the restore complaint as a warning, so that an
// agent does not send it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "focus/focus_outcome.hpp"
#include "focus/window_change_wait.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

struct ForegroundTarget {
  std::int32_t pid = 0;
  std::uint64_t window = 0;
};

struct ForegroundProbeOptions {
  std::optional<std::uint32_t> expected_pid;
  std::chrono::milliseconds timeout{800};
  bool strict = false;
};
// Key runs of press_key, hotkey and the X11 typing task.
inline ForegroundProbeOptions key_probe_options() { return {std::nullopt, std::chrono::milliseconds(1500), true}; }

// What the X11 proof reports about the target after activating it.
struct X11ProofAnswer {
  bool active_and_focused = false;
  // Set when the target is active and focused but input would still not reach it.
  std::optional<std::string> reason_against;
  std::uint32_t active = 0;
  bool focus_within_target = false;
  std::optional<std::string> input_focus;
};

using X11ForegroundProof = std::function<Result<X11ProofAnswer>(
    std::uint64_t window, std::optional<std::uint32_t> expected_pid, std::chrono::steady_clock::time_point deadline,
    bool strict)>;

// The proof used by the guard: the X11 layer's observation of the target
// (activation requested when needed, active window and input focus read in
// one poll; with `strict`, a foreign keyboard grab is a reason against).
Result<X11ProofAnswer> default_x11_foreground_proof(std::uint64_t window, std::optional<std::uint32_t> expected_pid,
                                                   std::chrono::steady_clock::time_point deadline, bool strict);

struct ActivationEvidence {
  std::uint64_t window = 0;
  std::optional<std::uint32_t> pid;
  X11ProofAnswer proof;
};

// Activates and proves the exact target on a helper thread, bounded by the
// options' timeout (+1.5 s for the helper to answer).
Result<ActivationEvidence> require_x11_target_active(std::uint64_t window, const ForegroundProbeOptions& options,
                                                     const X11ForegroundProof& proof = default_x11_foreground_proof);

struct GuardedOutcome {
  std::optional<WindowChange> window_change;
  std::optional<FocusOutcome> focus;
  // Set when the input was sent but the prior focus could not be given back.
  std::optional<std::string> restore_warning;
  // Where the run's time went, for the benchmark and logs.
  struct Phases {
    std::chrono::steady_clock::duration proof{}, action{}, window_wait{}, restore{};
  } phases;
};

struct GuardOptions {
  ForegroundProbeOptions probe;
  X11ForegroundProof proof = default_x11_foreground_proof;
  // The window-change watch and its description, from the X11 layer; with
  // none the wait is skipped.
  WindowWatch watch;
  WindowDescribe describe;
};

// The X11 branch of the guarded run. `action` sends the input; its error is
// the run's error (with a restore complaint appended when both failed).
Result<GuardedOutcome> run_x11_focus_guard(const ForegroundTarget& target, const GuardOptions& options,
                                           const std::function<Result<Done>()>& action);

// The same run for an action with a value.
template <class T, class Action>
Result<std::pair<T, GuardedOutcome>> run_with_focus_guard(const ForegroundTarget& target, const GuardOptions& options,
                                                          Action&& action) {
  std::optional<T> value;
  auto run = run_x11_focus_guard(target, options, [&]() -> Result<Done> {
    Result<T> r = action();
    if (!r) return fail(r.error());
    value.emplace(std::move(*r));
    return Done{};
  });
  if (!run) return fail(run.error());
  return std::pair<T, GuardedOutcome>(std::move(*value), std::move(*run));
}

}  // namespace kiv::platform::focus
