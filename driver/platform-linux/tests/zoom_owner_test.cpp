// The zoom's owner proof on the X11 desktop: a window is captured only for
// the process the X server attributes it to, and only while it keeps the
// size its snapshot saw.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <string>

#include "capture/zoom_capture.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::capture {
namespace {

TEST(ZoomOwner, TheXServersAttributionDecides) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::x11));
  desk.export_environment(kiv::testing::Session::x11);
  session::detect_wayland_session();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 50, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip

  const std::int32_t self = ::getpid();
  EXPECT_EQ(zoom_owner_problem(window, self), std::nullopt);
  EXPECT_EQ(zoom_owner_problem(window, self + 1), "window " + std::to_string(window) + " belongs to process " +
                                                       std::to_string(self) + ", not " + std::to_string(self + 1));
  // The snapshot's size decides whether the region still means the same
  // pixels: a pixel of rounding passes, a resized window is refused.
  auto same = zoom_capture_task(window, 5, 5, 20, 20, 50.4, 39.6);
  ASSERT_TRUE(same) << same.error();
  auto resized = zoom_capture_task(window, 5, 5, 20, 20, 80, 40);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error(), "window " + std::to_string(window) +
                                 " is now 50x40 pixels, not the 80x40 of its last get_window_state screenshot; call "
                                 "get_window_state again before zooming");
  // A window the X server does not know has no provable owner.
  const xcb_window_t gone = xcb_generate_id(c);
  EXPECT_EQ(zoom_owner_problem(gone, self), "the owner of window " + std::to_string(gone) + " cannot be proven");
  xcb_destroy_window(c, window);
  xcb_disconnect(c);
}

}  // namespace
}  // namespace kiv::platform::capture
