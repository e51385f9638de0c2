#include "focus/wm_round_trip.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::focus {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for PropertyNotify of `atom` on `window` before `deadline`.
bool wait_property(const x11::XConnection& conn, xcb_window_t window, xcb_atom_t atom, Clock::time_point deadline) {
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
      bool hit = false;
      if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        hit = p->window == window && p->atom == atom;
      }
      std::free(e);
      if (hit) return true;
    }
    if (conn.error_code() != 0) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{conn.fd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(left, 10))));
  }
}

}  // namespace

bool window_manager_round_trip(int rounds, std::chrono::milliseconds limit) {
  // Not clipped to the action's deadline: the wait sends no input, and the
  // focus clean-up after a timed-out or cancelled action needs it too.
  const auto deadline = Clock::now() + limit;
  auto wait_out = [&] {
    std::this_thread::sleep_until(deadline);
    return false;
  };
  auto conn = x11::XConnection::open();
  if (!conn) return wait_out();
  auto request = conn->atom("_NET_REQUEST_FRAME_EXTENTS");
  auto extents = conn->atom("_NET_FRAME_EXTENTS");
  if (!request || !extents) return wait_out();
  const xcb_window_t probe = xcb_generate_id(conn->get());
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(conn->get(), 0, probe, conn->root(), -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  struct Destroy {
    const x11::XConnection& c;
    xcb_window_t w;
    ~Destroy() {
      xcb_destroy_window(c.get(), w);
      xcb_flush(c.get());
    }
  } destroy{*conn, probe};
  for (int i = 0; i < rounds; ++i) {
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = probe;
    ev.type = *request;
    xcb_send_event(conn->get(), 0, conn->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn->get());
    if (!wait_property(*conn, probe, *extents, deadline)) return wait_out();
  }
  return true;
}

}  // namespace kiv::platform::focus
