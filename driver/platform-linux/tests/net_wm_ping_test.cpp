// The ping of a window's client and the focus restore's dialog rule, on
// Xvfb + openbox with the GTK fixture.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/net_wm_ping.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// A window of the test's own, optionally listing the ping in WM_PROTOCOLS.
xcb_window_t own_window(const x11::XConnection& conn, xcb_window_t parent, bool lists_ping) {
  xcb_window_t w = xcb_generate_id(conn.get());
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, w, parent, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    conn.screen()->root_visual, 0, nullptr);
  if (lists_ping) {
    auto protocols = conn.atom("WM_PROTOCOLS");
    auto ping = conn.atom("_NET_WM_PING");
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, w, *protocols, XCB_ATOM_ATOM, 32, 1, &*ping);
  }
  (void)conn.sync();
  return w;
}

TEST(NetWmPing, TheClientIsFoundByItsProtocolsAndItsAnswerIsAwaited) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto probe = x11::XConnection::open();
  auto other = x11::XConnection::open();
  ASSERT_TRUE(probe && other);
  const xcb_window_t fixture = shared_desktop().fixture_xid();
  auto frame = x11::window_ancestors(*probe, fixture);
  ASSERT_GE(frame.size(), 2u);
  // A toplevel that lists the ping, with a child, made by a client that
  // never answers.
  const xcb_window_t silent = own_window(*other, other->root(), true);
  const xcb_window_t child = own_window(*other, silent, false);
  const xcb_window_t plain = own_window(*other, other->root(), false);
  struct Case {
    const char* what;
    xcb_window_t window;
    x11::PingAnswer answer;
  };
  const Case cases[] = {
      {"GTK window", fixture, x11::PingAnswer::answered},
      {"window 0", 0, x11::PingAnswer::not_applicable},
      {"window 1", 1, x11::PingAnswer::not_applicable},
      {"window without the protocol", plain, x11::PingAnswer::not_applicable},
      // openbox's frame of the fixture: the walk stops at another client.
      {"window manager frame", frame[1], x11::PingAnswer::not_applicable},
      {"silent toplevel", silent, x11::PingAnswer::no_answer},
      // Found by walking up from the child: asked, and silent.
      {"child of the silent toplevel", child, x11::PingAnswer::no_answer},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(x11::probe_net_wm_ping(*probe, c.window, 300ms), c.answer) << c.what;
    if (c.answer == x11::PingAnswer::no_answer) EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
  EXPECT_NE(x11::next_ping_stamp(), 0u);
}

TEST(FocusRestore, ADialogOfThePersonsApplicationKeepsTheFocusAndAClosedWindowIsLeft) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const xcb_window_t fixture = shared_desktop().fixture_xid();
  auto now = x11::root_active_window(*conn).value_or(0);
  if (now != fixture)
    ASSERT_TRUE(x11::request_window_activation(*conn, fixture, now, session::Clock::now() + 1s));
  ASSERT_TRUE(eventually([&] { return x11::root_active_window(*conn) == fixture; }));
  auto saved = input::read_person_focus(*conn);
  ASSERT_TRUE(saved);

  ASSERT_TRUE(shared_desktop().fixture_command("dialog Rule Dialog"));
  struct Close {
    ~Close() { (void)shared_desktop().fixture_command("close Rule Dialog"); }
  } close;
  xcb_window_t dialog = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : x11::x11_list_windows(pid))
      if (w.title == "Rule Dialog") dialog = static_cast<xcb_window_t>(w.window_id);
    return dialog != 0 && x11::root_active_window(*conn) == dialog;
  }));
  struct Dialog {
    std::uint32_t pid;
    xcb_window_t window;
    bool dialog;
  };
  for (const auto& c : {Dialog{pid, dialog, true}, Dialog{pid, fixture, false}, Dialog{pid + 100000, dialog, false},
                        Dialog{pid, 0, false}})
    EXPECT_EQ(x11::is_dialog_of_process(*conn, c.pid, c.window), c.dialog) << c.window;

  ASSERT_TRUE(input::restore_person_focus(*conn, *saved));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(x11::root_active_window(*conn), dialog);

  // The person's window closed meanwhile: nothing to give back.
  auto gone = x11::XConnection::open();
  ASSERT_TRUE(gone);
  xcb_window_t closed = own_window(*gone, gone->root(), false);
  input::PersonFocus vanished = *saved;
  vanished.active = closed;
  vanished.focus = closed;
  xcb_destroy_window(gone->get(), closed);
  (void)gone->sync();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(input::restore_person_focus(*conn, vanished));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

}  // namespace
}  // namespace kiv::platform::test
