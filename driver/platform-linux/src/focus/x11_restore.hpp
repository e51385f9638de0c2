// Giving the person's X11 focus back after foreground input, or explaining
// why it was left where it is (the prior window closed, a dialog of it took
// the focus, the application kept the focus in its own window, a popup holds
// the keyboard grab). The result is a FocusOutcome; `x11_probe_refusal`
// turns one that was neither restored nor explained into a complaint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "focus/focus_outcome.hpp"
#include "focus/x11_focus.hpp"

namespace kiv::platform::focus {

struct NoDisplay {};
using RestoreReport = std::variant<FocusOutcome, NoDisplay>;

enum class ActivationMode { direct, activate };

// Sends the EWMH activation request (source: pager, with a server
// timestamp) for `window`; false when no display could be opened.
bool request_window_activation(std::uint32_t window);

// Asks once for the snapshot's focus; answers whether to keep polling.
bool request_activation(const X11FocusProbe& probe, const X11FocusSnapshot& snapshot, ActivationMode mode);

// `watch` waits up to 0.22 s for the action's effect on the focus;
// `keep_same_app` leaves the focus in another window of the target's own
// process. `popup_deadline` bounds the wait for a popup after a change.
RestoreReport activate_x11_window(const X11FocusSnapshot& snapshot, std::optional<std::uint32_t> target_pid, bool watch,
                                  bool keep_same_app, std::chrono::steady_clock::time_point popup_deadline);

// "the display could not be opened", "not_restored (<changes>)" or nothing.
std::optional<std::string> x11_probe_refusal(const RestoreReport& report);

}  // namespace kiv::platform::focus
