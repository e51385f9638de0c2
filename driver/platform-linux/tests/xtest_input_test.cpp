// XTest primitives under the send gate, their releases on every path, and
// spare keycodes, against Xvfb.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "desktop_support.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "input/key_names.hpp"
#include "input/keymap.hpp"
#include "input/xtest.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

struct PointerState {
  std::int16_t x = 0, y = 0;
  std::uint16_t mask = 0;
};

PointerState pointer(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_query_pointer(conn.get(), conn.root()), xcb_query_pointer_reply, "QueryPointer");
  if (!r) return {};
  return {(*r)->root_x, (*r)->root_y, (*r)->mask};
}

bool key_down(const x11::XConnection& conn, std::uint8_t keycode) {
  auto r = conn.reply(xcb_query_keymap(conn.get()), xcb_query_keymap_reply, "QueryKeymap");
  return r && ((*r)->keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

TEST(XTestInput, MotionAndButtonsPassTheGateAndAreReleased) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::open_x11_input_connection();
  ASSERT_TRUE(conn) << conn.error().message();
  {
    input::XTestInput in(*conn);
    ASSERT_TRUE(in.motion(5, 6));
    ASSERT_TRUE(in.sync());
    auto p = pointer(*conn);
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(p.y, 6);
    ASSERT_TRUE(in.press_button(2));
    ASSERT_TRUE(in.sync());
    EXPECT_NE(pointer(*conn).mask & XCB_BUTTON_MASK_2, 0);
    EXPECT_EQ(in.held().size(), 1u);
  }  // the sender goes: the button is released
  EXPECT_EQ(pointer(*conn).mask & XCB_BUTTON_MASK_2, 0);

  // After the deadline no motion or press leaves; releases still do.
  {
    session::ActionScope scope(20ms);
    input::XTestInput in(*conn);
    ASSERT_TRUE(in.press_button(2));
    std::this_thread::sleep_for(30ms);
    auto moved = in.motion(300, 300);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), ErrorKind::foreground_timeout);
    EXPECT_FALSE(in.press_key(38));
    ASSERT_TRUE(in.release_button(2));
    ASSERT_TRUE(in.sync());
  }
  auto p = pointer(*conn);
  EXPECT_EQ(p.x, 5);
  EXPECT_EQ(p.mask & XCB_BUTTON_MASK_2, 0);
  EXPECT_EQ(input::to_pixel(2.5), 3);
  EXPECT_EQ(input::to_pixel(-2.5), -3);
  EXPECT_EQ(input::to_pixel(std::nan("")), 0);
  EXPECT_EQ(input::to_pixel(1e12), 2147483647);
}

TEST(XTestInput, ACancelledActionsHeldKeysAreReleasedOnAFreshConnection) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto watcher = x11::XConnection::open();
  ASSERT_TRUE(watcher);
  constexpr std::uint8_t kShiftL = 50;
  auto context = session::new_action_scope(10s);
  {
    session::ActionScope scope(context);
    auto conn = x11::open_x11_input_connection();  // registered with the action
    ASSERT_TRUE(conn);
    input::XTestInput in(*conn);
    ASSERT_TRUE(in.press_key(kShiftL));
    ASSERT_TRUE(in.sync());
    EXPECT_TRUE(key_down(*watcher, kShiftL));
    session::cancel_action_io(*context);  // shuts the connection down
    EXPECT_FALSE(in.press_key(38));
    EXPECT_FALSE(conn->sync());
  }
  EXPECT_FALSE(key_down(*watcher, kShiftL));
}

TEST(XTestInput, SpareKeycodesAreBorrowedAndGivenBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto mapping = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(mapping);
  auto before = *mapping;
  // A keysym on a key needs no remap.
  auto a = input::remap_keysym(*conn, *mapping, 0x61, "a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->remap);
  constexpr std::uint32_t kEuro = 0x20AC;
  ASSERT_FALSE(mapping->find(kEuro));
  std::uint8_t borrowed = 0;
  {
    auto euro = input::remap_keysym(*conn, *mapping, kEuro, "€");
    ASSERT_TRUE(euro) << euro.error().message();
    ASSERT_TRUE(euro->remap);
    borrowed = euro->keycode;
    EXPECT_NE(borrowed, 248);
    auto live = input::read_keyboard_mapping(*conn);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->find(kEuro)->first, borrowed);
  }
  auto after = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before.keysyms);

  input::KeyboardMapping empty;
  auto refused = input::remap_keysym(*conn, empty, kEuro, "euro");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Keysym 0x20AC not in keyboard map for key 'euro' and no spare keycode could be remapped: empty keyboard "
            "mapping; cannot remap keysym 0x20AC");
  input::KeyboardMapping full = before;
  for (auto& k : full.keysyms) k = k == 0 ? 0x41 : k;
  auto none = input::remap_keysym(*conn, full, kEuro, "euro");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no spare keycode available to remap keysym 0x20AC"), std::string::npos);
}

TEST(XTestInput, InputConnectionRefusalsNameTheSession) {
  kiv::testing::ScopedEnv display("DISPLAY", "/nonexistent:0");
  auto conn = x11::open_x11_input_connection();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message().rfind("cannot inject input: X11 connection failed (DISPLAY=Some(\"/nonexistent:0\")): ", 0),
            0u)
      << conn.error().message();
}

}  // namespace
}  // namespace kiv::platform::test
