// The X11 wheel as a window of this test process receives it on the test
// desktop (it counts the wheel presses by button). A scroll that names its
// window by id turns the wheel only in a window of the pid it names: named
// with the fixture's pid it is refused in either delivery mode and the window
// hears nothing; named with its own pid the wheel reaches it. Each direction
// is its own button, and a page on X11 is as many detents as lines.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "input/mpx_pool.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// Wheel presses (buttons 4 to 7) that reached the window since the last
// call, by button.
std::map<int, int> wheel_buttons(const x11::XConnection& conn) {
  std::map<int, int> presses;
  (void)conn.sync();
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn.get())) {
    if ((ev->response_type & 0x7f) == XCB_BUTTON_PRESS) {
      const auto* press = reinterpret_cast<xcb_button_press_event_t*>(ev);
      if (press->detail >= 4 && press->detail <= 7) ++presses[press->detail];
    }
    std::free(ev);
  }
  return presses;
}

int wheel_presses(const x11::XConnection& conn) {
  int total = 0;
  for (const auto& [button, count] : wheel_buttons(conn)) total += count;
  return total;
}

// A mapped window of this process that hears button presses.
xcb_window_t open_counting_window(const x11::XConnection& conn) {
  const xcb_window_t window = xcb_generate_id(conn.get());
  const std::uint32_t events[] = {XCB_EVENT_MASK_BUTTON_PRESS};
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window, conn.root(), 700, 100, 300, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
  xcb_map_window(conn.get(), window);
  (void)conn.sync();
  std::this_thread::sleep_for(300ms);
  (void)wheel_buttons(conn);
  return window;
}

TEST(ScrollWindowOwner, TheWheelTurnsOnlyInAWindowOfTheNamedPid) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto fixture = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  const xcb_window_t mine = open_counting_window(*conn);

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("scroll-window-owner");
  auto tool = tools::make_scroll_tool(context);
  const std::string refusal = "scroll: window_id " + std::to_string(mine) + " belongs to pid " + std::to_string(self) +
                              ", not pid " + std::to_string(fixture) +
                              "; no input was sent. Pass the pid that owns the window (list_windows gives both), or "
                              "omit window_id to scroll the pid's own window.";
  const Json refused{{"code", "window_owner_pid_mismatch"}, {"effect", "refused"}, {"pid", fixture},
                     {"window_id", mine},                   {"owner_pid", self}};
  struct Case {
    const char* name;
    std::uint32_t pid;
    const char* mode;
    bool refused;
  } cases[] = {
      {"another process's pid, background", fixture, "background", true},
      {"another process's pid, foreground", fixture, "foreground", true},
      {"the owner's pid, background", self, "background", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_tool(*tool, Json{{"pid", c.pid},
                                   {"window_id", mine},
                                   {"direction", "down"},
                                   {"amount", 2},
                                   {"delivery_mode", c.mode}});
    std::this_thread::sleep_for(300ms);
    if (c.refused) {
      EXPECT_TRUE(r.error());
      EXPECT_EQ(result_text(r), refusal);
      EXPECT_EQ(structured(r).dump(), refused.dump());
      EXPECT_EQ(wheel_presses(*conn), 0);
    } else {
      EXPECT_FALSE(r.error()) << result_text(r);
      EXPECT_EQ(wheel_presses(*conn), 2);
    }
  }
  xcb_destroy_window(conn->get(), mine);
  (void)conn->sync();
  input::release_session_mpx("default");
}

TEST(ScrollX11Wheel, EachDirectionIsItsButtonAndAPageIsAsManyDetentsAsLines) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  const xcb_window_t mine = open_counting_window(*conn);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("scroll-x11-wheel");
  auto tool = tools::make_scroll_tool(context);
  struct Case {
    const char* direction;
    std::optional<const char*> by;
    std::optional<int> amount;
    int button;
    int detents;
  } cases[] = {
      {"up", std::nullopt, std::nullopt, 4, 3},  // three detents when no amount is given
      {"down", "page", 3, 5, 3},
      {"left", "line", 2, 6, 2},
      {"right", std::nullopt, 1, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    Json args{{"pid", self}, {"window_id", mine}, {"direction", c.direction}};
    if (c.by) args["by"] = *c.by;
    if (c.amount) args["amount"] = *c.amount;
    auto r = call_tool(*tool, args);
    EXPECT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(result_text(r), "Sent " + std::to_string(c.detents) + " wheel detent(s) " + c.direction +
                                  " (delivery_mode=background); the scroll position is not verified, so confirm it "
                                  "from fresh state.");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(wheel_buttons(*conn), (std::map<int, int>{{c.button, c.detents}}));
  }
  xcb_destroy_window(conn->get(), mine);
  (void)conn->sync();
  input::release_session_mpx("default");
}

}  // namespace
}  // namespace kiv::platform::test
