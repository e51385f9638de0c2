// XTest primitives under the send gate, their releases on every path, and
// spare keycodes, against Xvfb.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "desktop_support.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "input/key_names.hpp"
#include "input/keymap.hpp"
#include "input/xtest.hpp"
#include "input/key_tap.hpp"
#include "input/xtest_typing.hpp"
#include "keyboard/typing_routes.hpp"
#include "x11/windows.hpp"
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
  // The presses land on a window of the test's own: a middle click on the
  // bare desktop opens the window manager's menu, which keeps the keyboard
  // grabbed for the tests after this one.
  xcb_window_t cover = xcb_generate_id(conn->get());
  std::uint32_t cover_values[] = {1};
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, cover, conn->root(), 0, 0, 400, 400, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, cover_values);
  xcb_map_window(conn->get(), cover);
  ASSERT_TRUE(conn->sync());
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
  xcb_destroy_window(conn->get(), cover);
  (void)conn->sync();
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

TEST(XTestInput, ForegroundTypingUsesSpareKeycodesAndGivesThemBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(input::keysyms_of_text("bad \xff"));
  EXPECT_FALSE(input::keysyms_of_text(std::string("nul \x01", 5)));
  // A window of ours takes the core focus for the test.
  xcb_window_t w = xcb_generate_id(conn->get());
  std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, w, conn->root(), 0, 0, 40, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn->get(), w);
  auto prior = x11::input_focus_window(*conn);
  // The window manager may still be settling the focus of an earlier test:
  // set ours until it holds for a while.
  int held = 0;
  for (int i = 0; i < 100 && held < 5; ++i) {
    if (x11::input_focus_window(*conn) == w) {
      ++held;
    } else {
      held = 0;
      xcb_set_input_focus(conn->get(), XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
      ASSERT_TRUE(conn->sync());
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(held, 5);
  // Under load the window manager can still move the focus after it held;
  // a keyboard grab keeps the typed keys coming to this window regardless.
  bool grabbed = false;
  int status = -1;
  for (int i = 0; i < 100 && !grabbed; ++i) {
    auto cookie = xcb_grab_keyboard(conn->get(), 0, w, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(conn->get(), cookie, nullptr);
    if (reply != nullptr) status = reply->status;
    grabbed = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    if (!grabbed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(grabbed) << "grab status " << status;
  auto before = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(before);
  auto typed = input::xtest_type_text("é€łA");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->characters, 4u);
  EXPECT_GE(typed->remapped_keysyms, 2u);
  std::vector<xcb_keysym_t> seen;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (seen.size() < 4 && std::chrono::steady_clock::now() < until) {
    xcb_generic_event_t* e = xcb_poll_for_event(conn->get());
    if (e == nullptr) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      // What the key meant when it was pressed: read from the live mapping
      // is too late for spare keycodes, so count the non-Shift presses.
      if (k->detail != 50 && k->detail != 62) seen.push_back(k->detail);
    }
    std::free(e);
  }
  EXPECT_EQ(seen.size(), 4u);
  auto after = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms);
  xcb_ungrab_keyboard(conn->get(), XCB_CURRENT_TIME);
  xcb_destroy_window(conn->get(), w);
  if (prior) xcb_set_input_focus(conn->get(), XCB_INPUT_FOCUS_PARENT, *prior, XCB_CURRENT_TIME);
  (void)conn->sync();

  // After the deadline nothing is typed.
  session::ActionScope scope(0ms);
  auto late = input::xtest_type_text("x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::foreground_timeout);
}

// Caps Lock would flip the case of typed letters: it is off while XTest types
// and on again afterwards.
TEST(XTestInput, TypingTurnsCapsLockOffAndBackOn) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto lock_mask = [&] {
    auto p = conn->reply(xcb_query_pointer(conn->get(), conn->root()), xcb_query_pointer_reply, "QueryPointer");
    return p && ((*p)->mask & XCB_MOD_MASK_LOCK) != 0;
  };
  auto mods = conn->reply(xcb_get_modifier_mapping(conn->get()), xcb_get_modifier_mapping_reply, "mods");
  ASSERT_TRUE(mods);
  const xcb_keycode_t caps = xcb_get_modifier_mapping_keycodes(mods->get())[(*mods)->keycodes_per_modifier];
  ASSERT_NE(caps, 0);
  // A window of ours holds the keyboard for the test.
  xcb_window_t w = xcb_generate_id(conn->get());
  std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, w, conn->root(), 0, 0, 40, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn->get(), w);
  ASSERT_TRUE(conn->sync());
  bool grabbed = false;
  for (int i = 0; i < 100 && !grabbed; ++i) {
    auto cookie = xcb_grab_keyboard(conn->get(), 0, w, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(conn->get(), cookie, nullptr);
    grabbed = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    if (!grabbed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(grabbed);
  // Both core-keyboard typers: the plain one and the typing route's, paced
  // and not.
  struct Typer {
    const char* what;
    std::function<bool()> type;
  };
  const Typer typers[] = {
      {"xtest_type_text", [] { return static_cast<bool>(input::xtest_type_text("aB")); }},
      {"route, no delay", [] { return static_cast<bool>(keyboard::xtest_type_text("aB", 0)); }},
      {"route, paced", [] { return static_cast<bool>(keyboard::xtest_type_text("aB", 5)); }},
  };
  for (const auto& typer : typers) {
    if (!lock_mask()) ASSERT_TRUE(input::xtest_tap_key(conn->get(), caps));
    ASSERT_TRUE(conn->sync());
    ASSERT_TRUE(lock_mask()) << typer.what;
    // Drop the events of the set-up.
    std::this_thread::sleep_for(50ms);
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn->get())) std::free(e);

    ASSERT_TRUE(typer.type()) << typer.what;
    std::vector<std::uint16_t> letter_states;
    auto until = std::chrono::steady_clock::now() + 2s;
    while (letter_states.size() < 2 && std::chrono::steady_clock::now() < until) {
      xcb_generic_event_t* e = xcb_poll_for_event(conn->get());
      if (e == nullptr) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        if (k->detail != 50 && k->detail != 62 && k->detail != caps) letter_states.push_back(k->state);
      }
      std::free(e);
    }
    ASSERT_EQ(letter_states.size(), 2u) << typer.what;
    for (auto state : letter_states) EXPECT_EQ(state & XCB_MOD_MASK_LOCK, 0) << typer.what << ": " << state;
    EXPECT_TRUE(lock_mask()) << typer.what << ": Caps Lock was not turned back on";
  }
  if (lock_mask()) (void)input::xtest_tap_key(conn->get(), caps);
  xcb_ungrab_keyboard(conn->get(), XCB_CURRENT_TIME);
  xcb_destroy_window(conn->get(), w);
  (void)conn->sync();
  EXPECT_FALSE(lock_mask());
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
