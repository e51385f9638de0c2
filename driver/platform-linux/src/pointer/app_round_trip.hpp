// A round trip with an application: once it has answered a _NET_WM_PING
// sent to its window, it has read every event the X server queued for it
// before the ping, such as the motion that put a pointer over one of its
// widgets. Waiting for the answer replaces a fixed pause before a press.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiv::platform::pointer {

// Pings the client of `window` (x11::probe_net_wm_ping) and waits for its
// answer. True when it answered before `limit`; false when no window of the
// client takes the ping, or no answer came in time. Sends no input; the wait
// is clipped to the current action's deadline.
bool application_round_trip(std::uint64_t window, std::chrono::milliseconds limit);

// The application round trip, or else the rest of `fallback` measured from
// the call (what a press waits for after a pointer moved onto the window).
void settle_before_press(std::uint64_t window, std::chrono::milliseconds fallback);

}  // namespace kiv::platform::pointer
