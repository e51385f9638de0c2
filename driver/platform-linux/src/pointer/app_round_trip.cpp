#include "pointer/app_round_trip.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "session/action_scope.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::pointer {
namespace {

using Clock = std::chrono::steady_clock;

bool takes_ping(const x11::XConnection& conn, xcb_window_t window, xcb_atom_t protocols, xcb_atom_t ping) {
  auto p = conn.property(window, protocols, XCB_ATOM_ATOM, 0, 64);
  if (!p) return false;
  for (auto a : p->items32())
    if (a == ping) return true;
  return false;
}

}  // namespace

bool application_round_trip(std::uint64_t window, std::chrono::milliseconds limit) {
  if (!x11::fits_x11(window)) return false;
  const auto deadline = std::min(Clock::now() + limit, session::action_deadline_after(limit));
  auto conn = x11::XConnection::open();
  if (!conn) return false;
  auto protocols = conn->atom("WM_PROTOCOLS");
  auto ping = conn->atom("_NET_WM_PING");
  if (!protocols || !ping) return false;
  const auto target = static_cast<xcb_window_t>(window);
  if (!takes_ping(*conn, target, *protocols, *ping)) return false;
  // The answer is sent to the root for its substructure listeners.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (!conn->check(xcb_change_window_attributes_checked(conn->get(), conn->root(), XCB_CW_EVENT_MASK, &mask),
                   "ChangeWindowAttributes"))
    return false;
  // A stamp of our own tells our answer from another client's.
  static std::atomic<std::uint32_t> counter{0x4b49560};
  const std::uint32_t stamp = ++counter;
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = target;
  ev.type = *protocols;
  ev.data.data32[0] = *ping;
  ev.data.data32[1] = stamp;
  ev.data.data32[2] = target;
  xcb_send_event(conn->get(), 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(conn->get());
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn->get())) {
      bool answered = false;
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        answered = m->type == *protocols && m->format == 32 && m->data.data32[0] == *ping &&
                   m->data.data32[1] == stamp && m->data.data32[2] == target;
      }
      std::free(e);
      if (answered) return true;
    }
    if (conn->error_code() != 0) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{conn->fd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 10)));
  }
}

void settle_before_press(std::uint64_t window, std::chrono::milliseconds fallback) {
  const auto started = Clock::now();
  if (application_round_trip(window, fallback)) return;
  const auto spent = Clock::now() - started;
  if (spent < fallback) session::sleep_within_action(fallback - spent);
}

}  // namespace kiv::platform::pointer
