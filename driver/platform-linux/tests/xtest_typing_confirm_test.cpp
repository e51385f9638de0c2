// Typing on borrowed keycodes: batches confirmed by the receiving client's
// answer to a ping, and the refusal of a text that needs more borrowed
// keycodes than exist, against Xvfb.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.hpp"
#include "input/keymap.hpp"
#include "input/xtest_typing.hpp"
#include "process_probe_support.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

// All spare keycodes but `keep` carry a placeholder keysym while this lives,
// so a short text needs several batches.
class FewSpareKeycodes {
 public:
  FewSpareKeycodes(const x11::XConnection& conn, std::size_t keep) : conn_(conn) {
    auto mapping = input::read_keyboard_mapping(conn);
    if (!mapping) return;
    per_ = mapping->keysyms_per_keycode;
    std::vector<std::uint8_t> spare;
    while (auto k = input::find_spare_keycode(*mapping, spare)) spare.push_back(*k);
    spares_ = spare.size();
    for (std::size_t i = keep; i < spare.size(); ++i) {
      std::vector<std::uint32_t> placeholder(per_, 0x1000100 + static_cast<std::uint32_t>(i));
      xcb_change_keyboard_mapping(conn.get(), 1, spare[i], per_, placeholder.data());
      filled_.push_back(spare[i]);
    }
    (void)conn.sync();
  }
  ~FewSpareKeycodes() {
    std::vector<std::uint32_t> none(per_, 0);
    for (auto k : filled_) xcb_change_keyboard_mapping(conn_.get(), 1, k, per_, none.data());
    (void)conn_.sync();
  }
  std::size_t spares() const { return spares_; }

 private:
  const x11::XConnection& conn_;
  std::uint8_t per_ = 0;
  std::size_t spares_ = 0;
  std::vector<std::uint8_t> filled_;
};

// A window holding the core focus and the keyboard, served by a client of
// its own that counts key presses and, when `answers`, answers pings.
class TypingTarget {
 public:
  TypingTarget(bool lists_ping, bool answers) : answers_(answers) {
    auto opened = x11::XConnection::open();
    if (!opened) return;
    conn_.emplace(std::move(*opened));
    auto& c = *conn_;
    window_ = xcb_generate_id(c.get());
    std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window_, c.root(), 0, 0, 40, 40, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    if (auto a = c.atom("WM_PROTOCOLS")) protocols_ = *a;
    if (auto a = c.atom("_NET_WM_PING")) ping_ = *a;
    if (lists_ping)
      xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window_, protocols_, XCB_ATOM_ATOM, 32, 1, &ping_);
    xcb_map_window(c.get(), window_);
    (void)c.sync();
    // The window manager may still be settling an earlier focus: set ours
    // until it holds for a while, then grab the keyboard.
    int held = 0;
    for (int i = 0; i < 100 && held < 5; ++i) {
      if (x11::input_focus_window(c) == window_) {
        ++held;
      } else {
        held = 0;
        xcb_set_input_focus(c.get(), XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
        (void)c.sync();
      }
      std::this_thread::sleep_for(20ms);
    }
    for (int i = 0; i < 100 && held == 5 && !ready_; ++i) {
      auto cookie = xcb_grab_keyboard(c.get(), 0, window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(c.get(), cookie, nullptr);
      ready_ = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
      std::free(reply);
      if (!ready_) std::this_thread::sleep_for(20ms);
    }
    if (ready_) serve_ = std::thread([this] { serve(); });
  }
  ~TypingTarget() {
    stop_ = true;
    if (serve_.joinable()) serve_.join();
    if (!conn_) return;
    xcb_ungrab_keyboard(conn_->get(), XCB_CURRENT_TIME);
    xcb_destroy_window(conn_->get(), window_);
    (void)conn_->sync();
  }
  bool ready() const { return ready_; }
  xcb_window_t window() const { return window_; }
  int presses() const { return presses_; }

 private:
  void serve() {
    xcb_connection_t* c = conn_->get();
    while (!stop_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (e == nullptr) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const auto type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        if (k->detail != 50 && k->detail != 62) ++presses_;
      } else if (type == XCB_CLIENT_MESSAGE && answers_) {
        auto m = *reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m.type == protocols_ && m.data.data32[0] == ping_) {
          m.window = conn_->root();
          xcb_send_event(c, 0, conn_->root(),
                         XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                         reinterpret_cast<const char*>(&m));
          xcb_flush(c);
        }
      }
      std::free(e);
    }
  }

  bool answers_;
  std::optional<x11::XConnection> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t protocols_ = 0, ping_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> presses_{0};
  std::thread serve_;
};

// Turns the server's key repeat off for a scope.
class NoAutoRepeat {
 public:
  explicit NoAutoRepeat(const x11::XConnection& conn) : conn_(conn) { set(XCB_AUTO_REPEAT_MODE_OFF); }
  ~NoAutoRepeat() { set(XCB_AUTO_REPEAT_MODE_DEFAULT); }
  NoAutoRepeat(const NoAutoRepeat&) = delete;
  NoAutoRepeat& operator=(const NoAutoRepeat&) = delete;

 private:
  void set(std::uint32_t mode) {
    xcb_change_keyboard_control(conn_.get(), XCB_KB_AUTO_REPEAT_MODE, &mode);
    (void)conn_.sync();
  }
  const x11::XConnection& conn_;
};

// One spare keycode: a text with two distinct unmapped characters is typed in
// two batches, the second only once the client answered for the first.
TEST(XTestTypingConfirm, ABatchGoesOnOnlyWhenTheClientAnsweredItsPing) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto before = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(before);
  const std::string stop =
      "typed 2 of 3 characters: the client has not confirmed reading the keys on the spare keycodes the next "
      "characters need";
  struct Case {
    const char* what;
    bool lists_ping;
    bool answers;
    const char* text;
    int presses;        // keys the window received
    const char* error;  // empty: typed whole
  };
  const Case cases[] = {
      {"answering client", true, true, "\xc3\xa9" "a\xe2\x82\xac", 3, ""},
      {"silent client", true, false, "\xc3\xa9" "a\xe2\x82\xac", 2, stop.c_str()},
      // Nothing to prove with a client that takes no part in the ping.
      {"client without the ping", false, false, "\xc3\xa9" "a\xe2\x82\xac", 3, ""},
      // The unconfirmed batch was the last one: nothing is left to misread.
      {"silent client, borrowed keys last", true, false, "ab\xc3\xa9", 3, ""},
  };
  {
    FewSpareKeycodes few(*conn, 1);
    ASSERT_GE(few.spares(), 1u);
    // A loaded machine can hold a key longer than the repeat delay; the
    // server's repeats would count as presses.
    NoAutoRepeat no_repeat(*conn);
    for (const auto& c : cases) {
      TypingTarget target(c.lists_ping, c.answers);
      ASSERT_TRUE(target.ready()) << c.what;
      // The keys go to the grabbed window; the client asked is that
      // window's, whatever the window manager does with the focus meanwhile.
      auto typed = [&]() -> Result<input::TypedText> {
        auto keysyms = input::keysyms_of_text(c.text);
        if (!keysyms) return fail(keysyms.error());
        auto in_conn = x11::open_x11_input_connection();
        if (!in_conn) return fail(in_conn.error());
        input::XTestInput in(*in_conn);
        input::TypingConfirmation confirm;
        const xcb_window_t w = target.window();
        confirm.window = [w] { return std::optional<xcb_window_t>(w); };
        return input::type_keysyms(*in_conn, in, *keysyms, nullptr, &confirm);
      }();
      if (std::string(c.error).empty()) {
        ASSERT_TRUE(typed) << c.what << ": " << typed.error().message();
        EXPECT_EQ(typed->characters, 3u) << c.what;
      } else {
        ASSERT_FALSE(typed) << c.what;
        EXPECT_EQ(typed.error().message(), c.error) << c.what;
        EXPECT_EQ(typed.error().kind(), ErrorKind::input_may_have_landed) << c.what;
      }
      EXPECT_TRUE(eventually([&] { return target.presses() == c.presses; })) << c.what << ": " << target.presses();
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(target.presses(), c.presses) << c.what;
    }
  }
  auto after = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms);
}

TEST(XTestTypingConfirm, ATextNeedingMoreSpareKeycodesThanExistIsRefusedWhole) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  // Keycodes 8 to 13, three columns: 8 never counts as spare, 11 and 12 are
  // spare, and ä sits on the third column of 10.
  input::KeyboardMapping small;
  small.keysyms_per_keycode = 3;
  small.keysyms = {0, 0, 0, 'a', 'A', 0, 'b', 'B', 0xE4, 0, 0, 0, 0, 0, 0, 'c', 'C', 0};
  const std::string no_spare = "no spare keycode could be remapped: no spare keycode available to remap keysym ";
  struct Case {
    const char* what;
    input::KeyboardMapping mapping;
    const char* text;
    std::string error;  // empty: it fits
  };
  const Case cases[] = {
      {"mapped text", small, "abcAB", ""},
      {"as many as spares, repeated", small, "\xc3\xa9\xc3\xa9\xc3\xbc\xc3\xa9", ""},
      {"a keysym on the third column needs none", small, "\xc3\xa4\xc3\xa9\xc3\xbc", ""},
      {"one too many", small, "a\xc3\xa9\xc3\xbc\xc3\xa9\xe2\x82\xac",
       "typed 0 of 5 characters: the text needs 3 spare keycodes: Keysym 0x10020AC not in keyboard map for key "
       "'\xe2\x82\xac' and " +
           no_spare + "0x10020AC"},
      {"empty mapping", input::KeyboardMapping{}, "x",
       "typed 0 of 1 characters: the text needs 1 spare keycodes: Keysym 0x78 not in keyboard map for key 'x' and no "
       "spare keycode could be remapped: empty keyboard mapping; cannot remap keysym 0x78"},
  };
  auto before = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(before);
  for (const auto& c : cases) {
    auto keysyms = input::keysyms_of_text(c.text);
    ASSERT_TRUE(keysyms) << c.what;
    auto fits = input::check_text_fits_spare_keycodes(*conn, c.mapping, *keysyms);
    if (c.error.empty()) {
      EXPECT_TRUE(fits) << c.what << ": " << fits.error().message();
    } else {
      ASSERT_FALSE(fits) << c.what;
      EXPECT_EQ(fits.error().message(), c.error) << c.what;
    }
  }
  // The check sends nothing.
  auto after = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms);
}

}  // namespace
}  // namespace kiv::platform::test
