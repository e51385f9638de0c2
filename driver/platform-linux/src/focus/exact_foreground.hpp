// The exact-target foreground interaction as the set-up, consent and wheel
// bodies use it: the guarded run for the session, and on X11 with its
// window-change wait always on, so the person's focus is given back only
// once the windows the input opened or closed have shown (a dialog the input
// opened keeps its focus instead of losing it to the restore).
#pragma once

#include "focus/compositor_guard.hpp"
#include "focus/focus_guard.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

// Runs `body` for exactly `target` (see run_session_focus_guard); `probe`
// is the X11 proof's options (no expected pid, 0.8 s, not strict unless the
// caller asks for more). The X11 windows of the target's process are
// snapshotted after the proof and just before the body, and the wait
// compares against that snapshot.
Result<GuardedOutcome> run_in_exact_foreground(const ForegroundTarget& target, const ForegroundBody& body,
                                               const ForegroundProbeOptions& probe = {});

}  // namespace kiv::platform::focus
