// The person at work in a second window of the GTK fixture, as the desktop
// tests of background input need: the fixture's "Person" window, placed,
// active, and the core pointer parked away from the fixture.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "kiv/testing/desktop.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {

// Opens the fixture's "Person" window, lets `place` move it (when given),
// activates it and moves the core pointer to `pointer`. Returns the window.
inline xcb_window_t open_person_window(const x11::XConnection& conn, std::pair<int, int> pointer,
                                       const std::function<void(xcb_window_t)>& place = {}) {
  EXPECT_TRUE(kiv::testing::shared_desktop().fixture_command("open Person"));
  xcb_window_t found = 0;
  eventually([&] {
    for (const auto& w : x11::x11_list_windows(std::nullopt))
      if (w.title == "Person") found = static_cast<xcb_window_t>(w.window_id);
    return found != 0;
  });
  if (place) place(found);
  auto active = x11::root_active_window(conn).value_or(0);
  EXPECT_TRUE(x11::request_window_activation(conn, found, active, session::Clock::now() + std::chrono::seconds(1)));
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(conn) == found; }));
  xcb_test_fake_input(conn.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_WINDOW_NONE,
                      static_cast<std::int16_t>(pointer.first), static_cast<std::int16_t>(pointer.second), 0);
  (void)conn.sync();
  return found;
}

}  // namespace kiv::platform::test
