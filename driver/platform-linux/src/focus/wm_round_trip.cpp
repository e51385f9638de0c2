#include "focus/wm_round_trip.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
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

struct WindowManagerProbe::Parts {
  std::optional<x11::XConnection> owned;
  const x11::XConnection& conn;
  xcb_window_t probe = XCB_WINDOW_NONE;
  xcb_intern_atom_cookie_t request_cookie{};
  xcb_intern_atom_cookie_t extents_cookie{};
  // Taken from the answers on the first round trip.
  std::optional<xcb_atom_t> request, extents;
  bool atoms_read = false;

  explicit Parts(x11::XConnection&& c) : owned(std::move(c)), conn(*owned) {}
  explicit Parts(const x11::XConnection& c) : conn(c) {}
  ~Parts() {
    // A borrowed connection goes on: nothing of the probe stays on it.
    if (!atoms_read) {
      xcb_discard_reply(conn.get(), request_cookie.sequence);
      xcb_discard_reply(conn.get(), extents_cookie.sequence);
    }
    if (probe == XCB_WINDOW_NONE) return;
    xcb_destroy_window(conn.get(), probe);
    xcb_flush(conn.get());
  }
  bool atoms() {
    if (!atoms_read) {
      atoms_read = true;
      auto take = [&](xcb_intern_atom_cookie_t cookie) -> std::optional<xcb_atom_t> {
        xcb_generic_error_t* error = nullptr;
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn.get(), cookie, &error);
        std::free(error);
        if (r == nullptr) return std::nullopt;
        const xcb_atom_t atom = r->atom;
        std::free(r);
        return atom;
      };
      request = take(request_cookie);
      extents = take(extents_cookie);
    }
    return request && extents;
  }
};

WindowManagerProbe::WindowManagerProbe() {
  auto conn = x11::XConnection::open();
  if (!conn) return;
  parts_ = std::make_unique<Parts>(std::move(*conn));
  ask_atoms();
}

WindowManagerProbe::WindowManagerProbe(const x11::XConnection& conn) : parts_(std::make_unique<Parts>(conn)) {
  ask_atoms();
}

void WindowManagerProbe::ask_atoms() {
  xcb_connection_t* c = parts_->conn.get();
  static constexpr char kRequest[] = "_NET_REQUEST_FRAME_EXTENTS";
  static constexpr char kExtents[] = "_NET_FRAME_EXTENTS";
  // Both atoms are asked at once; their answers wait until the first round.
  parts_->request_cookie = xcb_intern_atom(c, 0, sizeof kRequest - 1, kRequest);
  parts_->extents_cookie = xcb_intern_atom(c, 0, sizeof kExtents - 1, kExtents);
  xcb_flush(c);
}

WindowManagerProbe::~WindowManagerProbe() = default;

bool WindowManagerProbe::round_trip(int rounds, std::chrono::milliseconds limit) {
  // Not clipped to the action's deadline: the wait sends no input, and the
  // focus clean-up after a timed-out or cancelled action needs it too.
  const auto deadline = Clock::now() + limit;
  auto wait_out = [&] {
    std::this_thread::sleep_until(deadline);
    return false;
  };
  if (!parts_ || !parts_->atoms()) return wait_out();
  auto& conn = parts_->conn;
  // A window of its own for each round trip: a late answer to an earlier
  // one names another window and is never taken for this one's.
  if (parts_->probe != XCB_WINDOW_NONE) xcb_destroy_window(conn.get(), parts_->probe);
  parts_->probe = xcb_generate_id(conn.get());
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(conn.get(), 0, parts_->probe, conn.root(), -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  for (int i = 0; i < rounds; ++i) {
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = parts_->probe;
    ev.type = *parts_->request;
    xcb_send_event(conn.get(), 0, conn.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn.get());
    if (!wait_property(conn, parts_->probe, *parts_->extents, deadline)) return wait_out();
  }
  return true;
}

bool window_manager_round_trip(int rounds, std::chrono::milliseconds limit) {
  WindowManagerProbe probe;
  return probe.round_trip(rounds, limit);
}

}  // namespace kiv::platform::focus
