#include "x11/activation.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace kiv::platform::x11 {

using session::Clock;

xcb_timestamp_t server_timestamp(const XConnection& conn, Clock::time_point deadline) {
  xcb_connection_t* c = conn.get();
  auto pid_atom = conn.atom("_NET_WM_PID");
  if (!pid_atom) return XCB_CURRENT_TIME;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto made = conn.check(xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, w, conn.root(), -1, -1, 1, 1, 0,
                                                   XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                                   XCB_CW_EVENT_MASK, &mask),
                         "CreateWindow");
  if (!made) return XCB_CURRENT_TIME;
  xcb_timestamp_t stamp = XCB_CURRENT_TIME;
  const std::uint8_t zero = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, *pid_atom, XCB_ATOM_STRING, 8, 1, &zero);
  if (xcb_flush(c) > 0) {
    auto until = std::min(Clock::now() + std::chrono::milliseconds(300), deadline);
    for (;;) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c);
      if (ev != nullptr) {
        bool found = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                     reinterpret_cast<xcb_property_notify_event_t*>(ev)->window == w;
        if (found) stamp = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
        std::free(ev);
        if (found) break;
        continue;
      }
      if (conn.error_code() != 0) break;
      auto now = Clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), until - now));
    }
  }
  xcb_destroy_window(c, w);
  xcb_flush(c);
  return stamp;
}

Result<Done> request_window_activation(const XConnection& conn, xcb_window_t target, xcb_window_t active,
                                       Clock::time_point deadline) {
  auto active_atom = conn.atom("_NET_ACTIVE_WINDOW");
  if (!active_atom) return fail(active_atom.error());
  xcb_timestamp_t stamp = server_timestamp(conn, deadline);

  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = target;
  ev.type = *active_atom;
  ev.data.data32[0] = 2;  // source: pager
  ev.data.data32[1] = stamp;
  ev.data.data32[2] = active;
  {
    auto permit = session::acquire_send_permit();
    if (!permit) return fail(permit.error());
    auto sent = conn.check(
        xcb_send_event_checked(conn.get(), 0, conn.root(),
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                               reinterpret_cast<const char*>(&ev)),
        "SendEvent _NET_ACTIVE_WINDOW");
    if (!sent) return sent;
    // The window may refuse the focus (unmapped yet); the window manager's
    // activation is what counts, so an error here is not a failure.
    (void)conn.check(xcb_set_input_focus_checked(conn.get(), XCB_INPUT_FOCUS_PARENT, target, XCB_CURRENT_TIME),
                     "SetInputFocus");
  }
  return conn.flush();
}

}  // namespace kiv::platform::x11
