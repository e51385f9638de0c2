#include "pointer/app_round_trip.hpp"

#include <xcb/xcb.h>

#include <algorithm>

#include "session/action_scope.hpp"
#include "x11/connection.hpp"
#include "x11/net_wm_ping.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::pointer {

using Clock = std::chrono::steady_clock;

bool application_round_trip(std::uint64_t window, std::chrono::milliseconds limit) {
  if (!x11::fits_x11(window)) return false;
  const auto now = Clock::now();
  const auto deadline = std::min(now + limit, session::action_deadline_after(limit));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (left.count() <= 0) return false;
  // A connection of its own: the ping selects on the root window.
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return false;
  return x11::probe_net_wm_ping(*conn, static_cast<xcb_window_t>(window), left) == x11::PingAnswer::answered;
}

void settle_before_press(std::uint64_t window, std::chrono::milliseconds fallback) {
  const auto started = Clock::now();
  if (application_round_trip(window, fallback)) return;
  const auto spent = Clock::now() - started;
  if (spent < fallback) session::sleep_within_action(fallback - spent);
}

}  // namespace kiv::platform::pointer
