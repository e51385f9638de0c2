// The Qt5 focus bridge against a real PyQt5 window on Xvfb with the AT-SPI
// bus: the inactive window's line edit takes the text through AT-SPI while
// the person's focus stays in the GTK fixture.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "input/qt5_focus_bridge.hpp"
#include "keyboard/text_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "tool_test_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

// The fixture of testing/fixtures/qt5_fixture.py, with its output lines.
struct QtFixture {
  QtFixture() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/../../../testing/fixtures/qt5_fixture.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), "Kiv Qt5 Bridge", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    stdout_fd = out[0];
    auto ready = line(15s);
    if (ready && ready->rfind("ready ", 0) == 0) {
      auto rest = ready->substr(6);
      xid = std::stoull(rest.substr(rest.find(' ') + 1));
    }
  }
  ~QtFixture() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (stdout_fd >= 0) ::close(stdout_fd);
  }
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      auto n = ::read(stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid = -1;
  int stdin_fd = -1, stdout_fd = -1;
  std::uint64_t xid = 0;
  std::string buffer;
};

xcb_window_t input_focus(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_get_input_focus(conn.get()), xcb_get_input_focus_reply, "GetInputFocus");
  return r ? (*r)->focus : 0;
}

TEST(Qt5FocusBridgeDesktop, AnInactiveQt5FieldTakesTheTextAndThePersonKeepsTheFocus) {
  ASSERT_TRUE(x11_fixture_desktop());
  QtFixture qt;
  ASSERT_NE(qt.xid, 0u) << "the Qt5 fixture did not start";
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  // The person works in the GTK fixture (once the window manager has
  // focused the new Qt window, as it does with new windows).
  const auto person = static_cast<xcb_window_t>(kiv::testing::shared_desktop().fixture_xid());
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(eventually([&] {
    xcb_set_input_focus(conn->get(), XCB_INPUT_FOCUS_POINTER_ROOT, person, XCB_CURRENT_TIME);
    (void)conn->sync();
    std::this_thread::sleep_for(100ms);
    return input_focus(*conn) == person;
  }));

  const auto pid = static_cast<std::uint32_t>(qt.pid);
  const std::string text = "hello qt é";
  bool tried = false;
  auto bridged = input::qt5_focus_bridge_insert(pid, qt.xid, [&]() -> Result<Done> {
    tried = true;
    // Give the accessibility bridge time to publish the window.
    Result<std::optional<atspi::AtspiObjectRef>> focused = std::optional<atspi::AtspiObjectRef>();
    eventually([&] {
      focused = keyboard::focused_text_element_in_window(pid, qt.xid);
      return focused && *focused;
    }, 8s);
    if (!focused) return fail(focused.error());
    if (!*focused) return fail("no focused field");
    return keyboard::insert_element_text(**focused, text);
  });
  ASSERT_TRUE(bridged) << bridged.error().message();
  EXPECT_TRUE(tried);
  EXPECT_TRUE(bridged->write) << bridged->write.error().message();
  EXPECT_FALSE(bridged->focus_out_error);
  std::optional<std::string> seen;
  while (auto l = qt.line(3s)) {
    seen = *l;
    if (*l == "text " + text) break;
  }
  EXPECT_EQ(seen, "text " + text);
  EXPECT_EQ(input_focus(*conn), person);
}

TEST(Qt5FocusBridgeDesktop, TypeTextWritesTheInactiveQt5FieldWithoutKeys) {
  ASSERT_TRUE(x11_fixture_desktop());
  QtFixture qt;
  ASSERT_NE(qt.xid, 0u) << "the Qt5 fixture did not start";
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  auto type = keyboard::make_type_text_tool(context);
  // The accessibility bridge publishes the window a moment after it shows,
  // and the window manager focuses the new window: the person's focus is
  // set once that is over.
  std::this_thread::sleep_for(1500ms);
  const auto person = static_cast<xcb_window_t>(kiv::testing::shared_desktop().fixture_xid());
  ASSERT_TRUE(eventually([&] {
    xcb_set_input_focus(conn->get(), XCB_INPUT_FOCUS_POINTER_ROOT, person, XCB_CURRENT_TIME);
    (void)conn->sync();
    std::this_thread::sleep_for(100ms);
    return input_focus(*conn) == person;
  }));
  const std::string text = "tool qt";
  auto r = call_tool(*type, {{"pid", qt.pid}, {"window_id", qt.xid}, {"text", text}, {"session", "qt-tool"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "ax") << to_text(structured(r));
  std::optional<std::string> seen;
  while (auto l = qt.line(3s)) {
    seen = *l;
    if (*l == "text " + text) break;
  }
  EXPECT_EQ(seen, "text " + text);
  EXPECT_EQ(input_focus(*conn), person);
}

TEST(Qt5FocusBridgeDesktop, NoFocusEventAfterTheDeadline) {
  ASSERT_TRUE(x11_fixture_desktop());
  QtFixture qt;
  ASSERT_NE(qt.xid, 0u) << "the Qt5 fixture did not start";
  session::ActionScope scope(session::new_action_scope(0ms));
  std::this_thread::sleep_for(5ms);
  bool wrote = false;
  auto r = input::qt5_focus_bridge_insert(static_cast<std::uint32_t>(qt.pid), qt.xid, [&]() -> Result<Done> {
    wrote = true;
    return Done{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "foreground_timeout: the call ran out of time, so no further input was sent");
  EXPECT_FALSE(wrote);
}

// The deadline passes during the pause after the FocusIn: the text is not
// written, and the FocusOut still goes out.
TEST(Qt5FocusBridgeDesktop, NoWriteOnceTheDeadlinePassesAfterTheFocusIn) {
  ASSERT_TRUE(x11_fixture_desktop());
  QtFixture qt;
  ASSERT_NE(qt.xid, 0u) << "the Qt5 fixture did not start";
  session::ActionScope scope(session::new_action_scope(50ms));
  bool wrote = false;
  auto r = input::qt5_focus_bridge_insert(static_cast<std::uint32_t>(qt.pid), qt.xid, [&]() -> Result<Done> {
    wrote = true;
    return Done{};
  });
  EXPECT_FALSE(wrote);
  const std::string late = "foreground_timeout: the call ran out of time, so no further input was sent";
  // A slow start may refuse the FocusIn already; nothing is sent then.
  if (!r) {
    EXPECT_EQ(r.error().message(), late);
    return;
  }
  ASSERT_FALSE(r->write);
  EXPECT_EQ(r->write.error().message(), late);
  EXPECT_FALSE(r->focus_out_error) << r->focus_out_error->message();
}

}  // namespace
}  // namespace kiv::platform::test
