#include "focus/focus_guard.hpp"

#include <cstdio>
#include <thread>

#include "focus/helper_thread.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/screen_lock.hpp"
#include "focus/screensaver.hpp"
#include "focus/x11_focus.hpp"
#include "focus/x11_restore.hpp"
#include "session/action_scope.hpp"
#include "x11/foreground.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::focus {
namespace {

using session::Clock;
using std::chrono::milliseconds;

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

Result<X11ProofAnswer> default_x11_foreground_proof(std::uint64_t window, std::optional<std::uint32_t> expected_pid,
                                                   Clock::time_point deadline, bool strict) {
  if (window == 0 || window > 0xFFFFFFFFull) {
    return fail("foreground_unavailable: window 0x" + hex(window) + " is not an X11 window; no input was sent");
  }
  // Strict runs (keys) also refuse while another client holds the keyboard grab.
  auto observed = x11::observe_foreground_target(static_cast<xcb_window_t>(window), expected_pid, deadline, strict);
  if (!observed) return fail(observed.error());
  X11ProofAnswer answer;
  if (const auto* ok = std::get_if<x11::Observed>(&*observed)) {
    answer.active_and_focused = true;
    answer.active = ok->window;
    answer.focus_within_target = true;
    if (const auto* refusal = std::get_if<x11::GrabRefusal>(&ok->grab)) answer.reason_against = refusal->sentence;
    return answer;
  }
  const auto& missed = std::get<x11::NotObserved>(*observed);
  answer.active = missed.active;
  answer.focus_within_target = missed.focus_within;
  if (!missed.focus_description.empty()) answer.input_focus = missed.focus_description;
  return answer;
}

Result<ActivationEvidence> require_x11_target_active(std::uint64_t window, const ForegroundProbeOptions& options,
                                                     const X11ForegroundProof& proof) {
  const auto start = Clock::now();
  const auto proof_deadline = session::action_deadline_after(options.timeout);
  const auto answer_deadline = session::action_deadline_after(options.timeout + milliseconds(1500));
  auto future = on_helper_thread<Result<X11ProofAnswer>>(
      [proof, window, expected = options.expected_pid, proof_deadline, strict = options.strict] {
        return proof(window, expected, proof_deadline, strict);
      });
  auto answer = answer_by(future, answer_deadline);
  if (!answer) {
    return fail("foreground_timeout: the X server did not answer the activation of window 0x" + hex(window) +
                " within " + format_limit(Clock::now() - start) + "; no input was sent");
  }
  if (!*answer) return fail(answer->error());
  const auto& a = **answer;
  if (a.active_and_focused && a.reason_against) {
    return fail("foreground_unavailable: window 0x" + hex(window) + " is the active, focused window, but " +
                *a.reason_against + "; no input was sent");
  }
  if (!a.active_and_focused) {
    const std::string hint =
        a.active == 0 ? "No window is active at all: the window manager has not set _NET_ACTIVE_WINDOW (it may be "
                        "restarting, or showing a modal surface of its own that no window list includes)"
                      : "The window may be minimized, on another workspace, or blocked by a modal dialog — "
                        "bring_to_front it or target that dialog instead";
    return fail("foreground_unavailable: window 0x" + hex(window) + " did not become the active, focused window within " +
                format_limit(options.timeout) + " (active=0x" + hex(a.active) +
                ", focus_within_target=" + (a.focus_within_target ? "true" : "false") +
                ", input focus: " + a.input_focus.value_or("unknown") + "); no input was sent. " + hint);
  }
  ActivationEvidence evidence;
  evidence.window = window;
  if (window <= 0xFFFFFFFFull) {
    if (auto info = x11::x11_window_info(window)) evidence.pid = info->pid;
  }
  if (!evidence.pid) evidence.pid = options.expected_pid;
  evidence.proof = a;
  return evidence;
}

Result<GuardedOutcome> run_x11_focus_guard(const ForegroundTarget& target, const GuardOptions& options,
                                           const std::function<Result<Done>()>& action) {
  auto lock = acquire_interaction_lock();
  if (!lock) return fail(lock.error());

  auto snapshot = read_x11_focus_state();
  if (!snapshot) {
    return fail("foreground_unavailable: the prior X11 focus could not be read, so nothing was focused");
  }
  // Nothing to give back when nothing was active and the focus was none or pointer root.
  const bool keep = snapshot->active.has_value() || snapshot->input_focus > 1;
  std::optional<std::uint32_t> target_pid;
  if (keep && target.window <= 0xFFFFFFFFull) {
    if (auto info = x11::x11_window_info(target.window)) target_pid = info->pid;
  }

  GuardedOutcome outcome;
  std::optional<Error> action_error;
  auto mark = Clock::now();
  auto lap = [&mark](Clock::duration& phase) {
    const auto now = Clock::now();
    phase = now - mark;
    mark = now;
  };
  auto evidence = require_x11_target_active(target.window, options.probe, options.proof);
  if (!evidence) {
    action_error = evidence.error();
  } else if (auto refusal = check_screen_lock(0, true)) {
    action_error = Error(*refusal);
  }
  lap(outcome.phases.proof);
  if (!action_error) {
    if (auto sent = action(); !sent) action_error = sent.error();
  }
  lap(outcome.phases.action);
  const auto t = mark;
  if (!action_error && options.watch && options.describe) {
    outcome.window_change = wait_for_window_change(true, options.watch, options.describe);
  }
  lap(outcome.phases.window_wait);

  std::optional<std::string> complaint;
  if (keep) {
    const auto restore_deadline = std::min(t + milliseconds(220), session::action_deadline_after(milliseconds(220)));
    auto report = activate_x11_window(*snapshot, target_pid, false, false, restore_deadline);
    complaint = x11_probe_refusal(report);
    if (auto* focus = std::get_if<FocusOutcome>(&report)) outcome.focus = *focus;
  }
  lap(outcome.phases.restore);

  if (action_error) {
    if (!complaint) return fail(*action_error);
    return fail(Error(action_error->message() + "; the prior focus also could not be restored: " + *complaint,
                      action_error->kind()));
  }
  if (complaint) outcome.restore_warning = "the input was sent, but the prior focus could not be restored: " + *complaint;
  return outcome;
}

}  // namespace kiv::platform::focus
