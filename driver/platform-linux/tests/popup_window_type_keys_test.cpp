// Background keys for an X11 window while its process shows an unmanaged
// window of its own: a tooltip, a notification or a drag icon takes no
// keyboard, so the keys go to the window itself; a menu, or a window that
// declares no type, may hold the keyboard, and with no session's click
// behind it nothing is sent. The process is this test, with a window that
// counts the key presses it receives.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "desktop_support.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/key_chord.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

int key_presses(const x11::XConnection& conn) {
  int presses = 0;
  (void)conn.sync();
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn.get())) {
    if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) ++presses;
    std::free(ev);
  }
  return presses;
}

TEST(PopupWindowTypeKeys, OnlyAnUnmanagedWindowThatMayTakeTheKeyboardTurnsTheKeysAway) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto c = x11::XConnection::open();
  ASSERT_TRUE(c) << c.error().message();
  const x11::XConnection& conn = *c;

  const xcb_window_t target = xcb_generate_id(conn.get());
  const std::uint32_t events[] = {XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, target, conn.root(), 600, 200, 200, 150, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
  xcb_map_window(conn.get(), target);
  ASSERT_TRUE(conn.sync());
  std::this_thread::sleep_for(400ms);
  (void)key_presses(conn);

  auto type_atom = conn.atom("_NET_WM_WINDOW_TYPE");
  ASSERT_TRUE(type_atom);
  struct Case {
    const char* name;
    bool unmanaged;                // an override-redirect window of this process is shown
    std::optional<const char*> type;  // its _NET_WM_WINDOW_TYPE
    bool sent;
  } cases[] = {
      {"no other window", false, std::nullopt, true},
      {"tooltip", true, "_NET_WM_WINDOW_TYPE_TOOLTIP", true},
      {"notification", true, "_NET_WM_WINDOW_TYPE_NOTIFICATION", true},
      {"drag icon", true, "_NET_WM_WINDOW_TYPE_DND", true},
      {"menu", true, "_NET_WM_WINDOW_TYPE_POPUP_MENU", false},
      {"no declared type", true, std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<xcb_window_t> shown;
    if (tc.unmanaged) {
      const xcb_window_t w = xcb_generate_id(conn.get());
      const std::uint32_t values[] = {1};
      xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, w, conn.root(), 900, 200, 80, 40, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
      if (tc.type) {
        auto type = conn.atom(*tc.type);
        ASSERT_TRUE(type);
        xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, w, *type_atom, XCB_ATOM_ATOM, 32, 1, &*type);
      }
      xcb_map_window(conn.get(), w);
      ASSERT_TRUE(conn.sync());
      shown = w;
    }
    auto sent = keyboard::send_keys_to_x11_window("popup-types", self, target, "a", {}, std::nullopt);
    std::this_thread::sleep_for(300ms);
    if (tc.sent) {
      EXPECT_TRUE(sent) << sent.error().message();
      EXPECT_GE(key_presses(conn), 1);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind(), ErrorKind::popup_keyboard_grab) << sent.error().message();
      EXPECT_NE(sent.error().message().find("; no key was sent"), std::string::npos) << sent.error().message();
      EXPECT_EQ(key_presses(conn), 0);
    }
    if (shown) {
      xcb_destroy_window(conn.get(), *shown);
      (void)conn.sync();
    }
  }
  xcb_destroy_window(conn.get(), target);
  (void)conn.sync();
  input::release_session_mpx("popup-types");
}

}  // namespace
}  // namespace kiv::platform::test
