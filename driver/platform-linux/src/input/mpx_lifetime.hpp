// How long a session keeps its master pair: from its first MPX action until
// the session is done with it (its cursor is released) or has not used it
// for 30 minutes. A session whose clicks left its own popups open (a menu
// the person may still be reading) keeps the devices until those popups are
// gone for 250 ms, or at the latest 30 minutes after its last use; any new
// use cancels the waiting release.
//
// Lock order: mpx_action_lock, then the popup holds, then the last uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::input {

using MpxClock = std::chrono::steady_clock;

// Records the session's use now and cancels a waiting release.
void touch_session_mpx(const std::string& session_key);
// The once-a-minute idle sweep, started once per process.
void start_mpx_idle_reaper();
// The session is done with its devices (caller holds mpx_action_lock):
// released now, or, with popups of its clicks open, once they are gone.
void retire_session_mpx(const std::string& session_key);
// One sweep: retires every session unused for `idle` or longer (takes
// mpx_action_lock). Returns the retired keys.
std::vector<std::string> retire_idle_sessions(std::chrono::seconds idle);

// ---- the popups a session's clicks opened ------------------------------------

// Adds windows to the session's hold (kept sorted, without duplicates) and
// takes them out of every other session's.
void add_session_popups(const std::string& session_key, const std::vector<std::uint64_t>& windows);
// The session whose hold names the window.
std::optional<std::string> popup_holder(std::uint64_t window);
// Drops a window from every hold (it closed).
void drop_popup(std::uint64_t window);
// Forgets the session's hold.
void forget_popup_hold(const std::string& session_key);
// Whether a deferred release is waiting for the session's popups.
bool release_waiting(const std::string& session_key);

// The popup wait's check interval and how long popups must stay gone
// (100 ms, 250 ms); tests shorten the overall limit.
void set_popup_wait_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace kiv::platform::input
