#include "input/key_tap.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace kiv::platform::input {

namespace {

Result<Done> connection_state(xcb_connection_t* conn) {
  int e = xcb_connection_has_error(conn);
  if (e != 0) return fail("X11 connection error " + std::to_string(e));
  return Done{};
}

}  // namespace

Result<Done> xtest_tap_key(xcb_connection_t* conn, std::uint8_t keycode) {
  if (auto ok = connection_state(conn); !ok) return ok;
  // Replies are not expected; errors the server reports for these are discarded.
  xcb_test_fake_input(conn, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
  if (auto ok = connection_state(conn); !ok) return ok;
  xcb_test_fake_input(conn, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
  if (xcb_flush(conn) <= 0) return fail("X11 flush failed");
  return connection_state(conn);
}

Result<Done> xtest_tap_key_unless_caps_locked(xcb_connection_t* conn, std::uint8_t keycode) {
  if (auto ok = connection_state(conn); !ok) return ok;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_generic_error_t* error = nullptr;
  xcb_query_pointer_reply_t* reply =
      xcb_query_pointer_reply(conn, xcb_query_pointer(conn, screen->root), &error);
  if (error != nullptr) {
    int code = error->error_code;
    std::free(error);
    return fail("QueryPointer failed with X error " + std::to_string(code));
  }
  if (reply == nullptr) return fail("QueryPointer failed: X11 connection error");
  bool locked = (reply->mask & XCB_MOD_MASK_LOCK) != 0;
  std::free(reply);
  if (locked) return Done{};
  return xtest_tap_key(conn, keycode);
}

}  // namespace kiv::platform::input
