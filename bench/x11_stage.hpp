// The test desktop with the fixture holding the person's focus, as a desktop
// in use does, and a plain window of the benchmark's own to act on: an X11
// connection, the window, and the session's master pair released at the end.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "input/mpx_pool.hpp"
#include "kiv/testing/desktop.hpp"
#include "x11/connection.hpp"

namespace kiv::bench {

class X11Stage {
 public:
  // `session`: the session whose master pair the benchmark uses; `events`:
  // the events the window listens for.
  X11Stage(std::string session, std::uint32_t events) : session_(std::move(session)) {
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::fixture)) return;
    desk.export_environment(kiv::testing::Session::x11);
    auto c = kiv::platform::x11::XConnection::open();
    if (!c) return;
    conn.emplace(std::move(*c));
    window = xcb_generate_id(conn->get());
    // Override-redirect: mapped at once, and no window manager reacts to it.
    std::uint32_t values[] = {1, events};
    xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, window, conn->root(), 100, 100, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn->get(), window);
    (void)conn->sync();
    ready = true;
  }
  ~X11Stage() {
    kiv::platform::input::release_session_mpx(session_);
    if (conn) {
      xcb_destroy_window(conn->get(), window);
      (void)conn->sync();
    }
  }
  X11Stage(const X11Stage&) = delete;
  X11Stage& operator=(const X11Stage&) = delete;

  // Events pile up on the stage's connection; drop them.
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn->get())) std::free(e);
  }

  std::optional<kiv::platform::x11::XConnection> conn;
  xcb_window_t window = 0;
  bool ready = false;

 private:
  std::string session_;
};

}  // namespace kiv::bench
