// Keys for an X11 window whose process has a popup open: on the test desktop,
// the fixture's File menu opened by a session's master click takes the key
// through that master; with no live opener, core keys go only while the
// process owns the active window.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_lifetime.hpp"
#include "input/popup_grab.hpp"
#include "actions/pointer_evidence.hpp"
#include "pointer/pointer_common.hpp"
#include "keyboard/key_chord.hpp"
#include "input/mpx_pool.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"
#include "x11/activation.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

class PopupKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    window_ = open_fixture_window("menubar", "Popup Keys");
    ASSERT_NE(window_, 0u);
  }
  void TearDown() override {
    // Close whatever is still open through the opener's master, then the window.
    if (input::find_grab_popup(pid_))
      (void)keyboard::send_keys_to_x11_window("popup-open", pid_, window_, "Escape", {}, std::nullopt);
    shared_desktop().fixture_command("close Popup Keys");
    for (const char* s : {"popup-open", "popup-other"}) input::release_session_mpx(s);
  }

  // Opens the window's File menu with a click through the session's master.
  void open_file_menu(const std::string& session) {
    auto pos = x11::x11_window_position(window_);
    ASSERT_TRUE(pos);
    std::optional<atspi::Extents> at;
    ASSERT_TRUE(eventually([&] {
      auto app = application_of(pid_);
      if (!app) return false;
      // The File menu of this window (other fixture windows may have one too).
      for (int nth = 0; nth < 8 && !at; ++nth) {
        auto file = find_element(app->app.ref, "menu", std::string("File"));
        if (!file) break;
        auto ext = screen_extents(file->ref);
        if (ext && ext->x >= pos->x && ext->y >= pos->y && ext->x < pos->x + pos->width) at = ext;
        break;
      }
      return at.has_value();
    }));
    auto clicked = input::mpx_click(session, window_, at->x + at->width / 2 - pos->x,
                                    at->y + at->height / 2 - pos->y, 1, 1);
    ASSERT_TRUE(clicked) << clicked.error().message();
    ASSERT_TRUE(eventually([&] { return input::find_grab_popup(pid_).has_value(); }, 3s));
  }

  std::optional<x11::XConnection> conn_;
  std::uint32_t pid_ = 0;
  std::uint64_t window_ = 0;
};

TEST_F(PopupKeys, KeysReachThePopupThroughItsOpener) {
  // No popup: the keys go to the window itself.
  EXPECT_FALSE(input::find_grab_popup(pid_));
  open_file_menu("popup-open");
  auto popup = input::find_grab_popup(pid_);
  ASSERT_TRUE(popup);
  // Another session's call: the popup's opener sends, and the menu closes.
  auto sent = keyboard::send_keys_to_x11_window("popup-other", pid_, window_, "Escape", {}, std::nullopt);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(eventually([&] { return !input::find_grab_popup(pid_).has_value(); }, 3s));
}

TEST_F(PopupKeys, WithoutALiveOpenerNothingIsSentWhileAnotherProcessIsActive) {
  open_file_menu("popup-open");
  auto popup = input::find_grab_popup(pid_);
  ASSERT_TRUE(popup);
  // The popup's opener is forgotten: no live session opened it.
  input::forget_session_popups("popup-open");
  // A window of this test process is active.
  xcb_window_t mine = xcb_generate_id(conn_->get());
  xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, mine, conn_->root(), 50, 50, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(conn_->get(), mine);
  (void)conn_->sync();
  struct Destroy {
    x11::XConnection& c;
    xcb_window_t w;
    ~Destroy() {
      xcb_destroy_window(c.get(), w);
      (void)c.sync();
    }
  } destroy{*conn_, mine};
  ASSERT_TRUE(eventually([&] {
    auto active = x11::root_active_window(*conn_).value_or(0);
    if (active == mine) return true;
    (void)x11::request_window_activation(*conn_, mine, active, session::Clock::now() + 500ms);
    return false;
  }, 3s));
  const auto owner = x11::x11_window_pid(mine);
  auto refused = keyboard::send_keys_to_x11_window("popup-other", pid_, window_, "Escape", {}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::popup_keyboard_grab);
  const std::string expected_owner = owner ? "pid " + std::to_string(*owner) : std::string("no window");
  EXPECT_EQ(refused.error().message(),
            "pid " + std::to_string(pid_) + " has " + x11::describe_popup_window(*popup) +
                " open, which holds a keyboard grab that drops keys from the virtual keyboard, and the core focus "
                "belongs to " + expected_owner + "; no key was sent");
  // The menu is still open: nothing was sent.
  EXPECT_TRUE(input::find_grab_popup(pid_));
  input::add_session_popups("popup-open", {popup->window});
}

// The background road never sends on the person's core keyboard: with the
// popup's opener gone, keys are refused even while the target process owns
// the active window (where core keys would reach the popup).
TEST_F(PopupKeys, WithoutALiveOpenerNothingIsSentEvenWhileTheTargetIsActive) {
  open_file_menu("popup-open");
  auto popup = input::find_grab_popup(pid_);
  ASSERT_TRUE(popup);
  input::forget_session_popups("popup-open");
  ASSERT_TRUE(eventually([&] {
    auto active = x11::root_active_window(*conn_).value_or(0);
    if (active != 0 && x11::x11_window_pid(active) == pid_) return true;
    (void)x11::request_window_activation(*conn_, static_cast<xcb_window_t>(window_), active,
                                         session::Clock::now() + 500ms);
    return false;
  }, 3s));
  auto refused = keyboard::send_keys_to_x11_window("popup-other", pid_, window_, "Escape", {}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::popup_keyboard_grab);
  EXPECT_NE(refused.error().message().find("which background delivery never uses"), std::string::npos)
      << refused.error().message();
  // The menu is still open: nothing was sent.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(input::find_grab_popup(pid_));
  input::add_session_popups("popup-open", {popup->window});
}

TEST(PopupKeysText, NoActiveWindow) {
  x11::PopupWindow popup;
  popup.window = 77;
  popup.width = 120;
  popup.height = 40;
  popup.x = 5;
  popup.y = 6;
  popup.pid = 42;
  EXPECT_EQ(input::popup_keyboard_grab_error(42, popup, std::nullopt).message(),
            "pid 42 has popup window 77 (120x40 at 5,6) open, which holds a keyboard grab that drops keys from the "
            "virtual keyboard, and the core focus belongs to no window; no key was sent");
  popup.title = "Menu";
  EXPECT_EQ(input::popup_keyboard_grab_error(42, popup, 9).message(),
            "pid 42 has popup window 77 \"Menu\" (120x40 at 5,6) open, which holds a keyboard grab that drops keys "
            "from the virtual keyboard, and the core focus belongs to pid 9; no key was sent");
}

// The refusal names the popup and the core focus owner beside its text.
TEST(PopupKeysText, TheRefusalCarriesThePopupAndTheFocusOwner) {
  x11::PopupWindow popup;
  popup.window = 77;
  popup.width = 120;
  popup.height = 40;
  popup.x = 5;
  popup.y = 6;
  popup.pid = 42;
  for (std::optional<std::uint32_t> owner : {std::optional<std::uint32_t>(9), std::optional<std::uint32_t>()}) {
    const Error e = input::popup_keyboard_grab_error(42, popup, owner);
    auto r = pointer::outcome_from_input_error(e);
    ASSERT_TRUE(r.error());
    const Json s = structured(r);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "effect", "verified", "popup", "focus_owner_pid", "hint"}))
        << s.dump();
    EXPECT_EQ(s["code"], "popup_keyboard_grab");
    EXPECT_EQ(s["popup"], actions::window_info_json(popup));
    EXPECT_EQ(s["focus_owner_pid"], owner ? Json(*owner) : Json(nullptr));
  }
}

}  // namespace
}  // namespace kiv::platform::test
