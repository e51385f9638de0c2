// The window-manager close request: its result shapes, and a real close of
// a fixture window on openbox, confirmed by the window's disappearance.
#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "actions/window_close.hpp"
#include "desktop_support.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/action_deadline.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::actions {
namespace {

TEST(WindowCloseResult, Shapes) {
  struct Case {
    const char* name;
    bool closed;
    std::optional<OpenedWindow> opened;
    const char* json;
    const char* text;
  } cases[] = {
      {"closed", true, std::nullopt,
       R"({"path":"x11_xsendevent","mechanism":"_NET_CLOSE_WINDOW","delivery_mode":"background","chord":"Alt+F4","target_window":77,"window_closed":true,"verified":true,"effect":"confirmed","closed_window":77,"evidence":[{"kind":"window_change","detail":"window 77 \"Doc\" of pid 9 closed after _NET_CLOSE_WINDOW"}]})",
       "Pressed Alt+F4 on pid 9 as a window-manager close request (_NET_CLOSE_WINDOW -> WM_DELETE_WINDOW; a "
       "virtual-keyboard Alt+F4 never reaches mutter): window 77 \"Doc\" closed."},
      {"closed, then a window", true, OpenedWindow{80, "Next"},
       R"({"path":"x11_xsendevent","mechanism":"_NET_CLOSE_WINDOW","delivery_mode":"background","chord":"Alt+F4","target_window":77,"window_closed":true,"verified":true,"effect":"confirmed","closed_window":77,"evidence":[{"kind":"window_change","detail":"window 77 \"Doc\" of pid 9 closed after _NET_CLOSE_WINDOW"}],"opened_window":{"window_id":80,"title":"Next"}})",
       "Pressed Alt+F4 on pid 9 as a window-manager close request (_NET_CLOSE_WINDOW -> WM_DELETE_WINDOW; a "
       "virtual-keyboard Alt+F4 never reaches mutter): window 77 \"Doc\" closed. The application then opened window "
       "80 \"Next\"."},
      {"still mapped", false, std::nullopt,
       R"({"path":"x11_xsendevent","mechanism":"_NET_CLOSE_WINDOW","delivery_mode":"background","chord":"Alt+F4","target_window":77,"window_closed":false,"verified":false,"effect":"unverifiable"})",
       "Pressed Alt+F4 on pid 9 as a window-manager close request (_NET_CLOSE_WINDOW -> WM_DELETE_WINDOW): window 77 "
       "\"Doc\" is still mapped after 2 s. Confirm with list_windows; kill_app force-closes the application."},
      {"a dialog instead", false, OpenedWindow{81, "Save?"},
       R"({"path":"x11_xsendevent","mechanism":"_NET_CLOSE_WINDOW","delivery_mode":"background","chord":"Alt+F4","target_window":77,"window_closed":false,"verified":false,"effect":"unverifiable","opened_window":{"window_id":81,"title":"Save?"},"evidence":[{"kind":"window_change","detail":"the application opened window 81 \"Save?\" after the close request"}]})",
       "Pressed Alt+F4 on pid 9 as a window-manager close request (_NET_CLOSE_WINDOW -> WM_DELETE_WINDOW): window 77 "
       "\"Doc\" is still mapped after 2 s. The application opened window 81 \"Save?\" instead (a save / confirm "
       "dialog?); act on it with get_window_state / click."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = window_close_result("Alt+F4", 77, 9, "Doc", c.closed, c.opened);
    EXPECT_FALSE(r.error());
    EXPECT_EQ(r.execution, nullptr);
    EXPECT_EQ(r.structured_json()->dump(), c.json);
    EXPECT_EQ(r.content.at(0).text, c.text);
  }
  auto failed = window_close_failure("Alt+F4", 77, 9, "window 77 belongs to pid 3, not pid 9");
  EXPECT_TRUE(failed.error());
  EXPECT_EQ(failed.structured_json()->dump(),
            R"({"code":"close_window_failed","effect":"none","detail":"window 77 belongs to pid 3, not pid 9"})");
  EXPECT_EQ(failed.content.at(0).text,
            "Alt+F4 on pid 9: could not request the window manager to close window 77: window 77 belongs to pid 3, "
            "not pid 9");
}

TEST(WindowClose, ClosesAFixtureWindowOnOpenbox) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  std::string answer;
  ASSERT_TRUE(desk.fixture_command("open Close Target", kiv::testing::Fixture::x11, &answer));
  const auto window = std::stoull(answer.substr(answer.rfind(' ') + 1));
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());

  // Refusals name the window and why; nothing is sent for them.
  const std::string w = std::to_string(window);
  struct Refusal {
    const char* name;
    std::uint64_t window;
    std::uint32_t pid;
    std::string detail;
  } refusals[] = {
      {"another owner", window, pid + 1,
       "window_id " + w + " belongs to pid " + std::to_string(pid) + ", not pid " + std::to_string(pid + 1)},
      {"out of X11 range", 4294967296ull, pid, "window_id is out of X11 range"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = request_window_close("Alt+F4", c.window, c.pid);
    EXPECT_TRUE(refused.error());
    EXPECT_EQ(refused.content.at(0).text, "Alt+F4 on pid " + std::to_string(c.pid) +
                                              ": could not request the window manager to close window " +
                                              std::to_string(c.window) + ": " + c.detail);
    EXPECT_EQ(refused.structured_json()->dump(),
              R"({"code":"close_window_failed","effect":"none","detail":)" + Json(c.detail).dump() + "}");
  }
  EXPECT_FALSE(x11_window_gone(window));

  // The request as the window manager sees it: _NET_CLOSE_WINDOW for the
  // window, current time, from a normal application.
  auto watch = x11::XConnection::open();
  ASSERT_TRUE(watch);
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(watch->get(), watch->root(), XCB_CW_EVENT_MASK, &mask);
  ASSERT_TRUE(watch->sync());
  auto close_atom = watch->atom("_NET_CLOSE_WINDOW");
  ASSERT_TRUE(close_atom);

  session::ActionScope scope(std::chrono::seconds(5));
  auto r = request_window_close("Alt+F4", window, pid);
  ASSERT_FALSE(r.error()) << r.content.at(0).text;
  const auto& s = *r.structured_json();
  EXPECT_EQ(s["window_closed"], true) << r.content.at(0).text;
  EXPECT_EQ(s["effect"], "confirmed");
  EXPECT_NE(r.content.at(0).text.find("window " + std::to_string(window) + " \"Close Target\" closed."),
            std::string::npos)
      << r.content.at(0).text;
  EXPECT_TRUE(x11_window_gone(window));
  bool seen = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(watch->get())) {
    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
      if (m->type == *close_atom && m->window == window) {
        seen = true;
        EXPECT_EQ(m->format, 32);
        EXPECT_EQ(m->data.data32[0], 0u);
        EXPECT_EQ(m->data.data32[1], 1u) << "source indication";
      }
    }
    std::free(e);
  }
  EXPECT_TRUE(seen) << "no _NET_CLOSE_WINDOW reached the root";
}

// A window the window manager never listed (an override-redirect popup of
// the target) is not in the client list from the start: only its
// destruction could confirm a close, so an ignored request stays unverified.
TEST(WindowClose, AnUnmanagedWindowIsNotClosedByBeingUnlisted) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const xcb_window_t popup = xcb_generate_id(conn->get());
  const std::uint32_t values[] = {1};
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, popup, conn->root(), 20, 20, 80, 60, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
  auto net_wm_pid = conn->atom("_NET_WM_PID");
  ASSERT_TRUE(net_wm_pid);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(conn->get(), XCB_PROP_MODE_REPLACE, popup, *net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(conn->get(), popup);
  ASSERT_TRUE(conn->sync());
  EXPECT_EQ(x11_window_presence(popup), WindowPresence::unlisted);

  auto r = request_window_close("Alt+F4", popup, pid);
  ASSERT_FALSE(r.error()) << r.content.at(0).text;
  const auto& s = *r.structured_json();
  EXPECT_EQ(s["window_closed"], false) << r.content.at(0).text;
  EXPECT_EQ(s["effect"], "unverifiable");
  EXPECT_EQ(s["verified"], false);
  EXPECT_EQ(x11_window_presence(popup), WindowPresence::unlisted) << "the window is still there";

  xcb_destroy_window(conn->get(), popup);
  ASSERT_TRUE(conn->sync());
  EXPECT_EQ(x11_window_presence(popup), WindowPresence::destroyed);
}

// A close is confirmed only by the window's destruction or its removal from
// the client list: an iconified (unviewable) window and an unreadable server
// are not "gone".
TEST(WindowClose, OnlyDestructionOrLeavingTheClientListCountsAsGone) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  std::string answer;
  ASSERT_TRUE(desk.fixture_command("open Iconic Target", kiv::testing::Fixture::x11, &answer));
  const auto window = static_cast<xcb_window_t>(std::stoull(answer.substr(answer.rfind(' ') + 1)));
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto change_state = conn->atom("WM_CHANGE_STATE");
  ASSERT_TRUE(change_state);
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = *change_state;
  ev.data.data32[0] = 3;  // IconicState
  xcb_send_event(conn->get(), 0, conn->root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  ASSERT_TRUE(conn->sync());
  bool unviewable = false;
  for (int i = 0; i < 50 && !unviewable; ++i) {
    auto a = conn->reply(xcb_get_window_attributes(conn->get(), window), xcb_get_window_attributes_reply, "attrs");
    unviewable = a && (*a)->map_state != XCB_MAP_STATE_VIEWABLE;
    if (!unviewable) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_TRUE(unviewable) << "openbox did not iconify the window";
  EXPECT_FALSE(x11_window_gone(window));
  {
    kiv::testing::ScopedEnv unreachable("DISPLAY", ":999");
    EXPECT_FALSE(x11_window_gone(window));
  }
  ASSERT_TRUE(desk.fixture_command("close Iconic Target"));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = x11_window_gone(window);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kiv::platform::actions
