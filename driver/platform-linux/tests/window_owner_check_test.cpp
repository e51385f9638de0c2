// The tools that take a pid and a window_id and act in that window on X11 act
// only in a window of the pid they are given. A window of this test process
// named with the fixture's pid is refused by each of them before any input:
// the window hears no button, key or wheel, the answer names both pids, and
// no button is left held. (Each tool's own tests cover the proper pair.)
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/tool_makers.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// Button and key presses and releases that reached the window since the
// last call.
int input_events(const x11::XConnection& conn) {
  int count = 0;
  (void)conn.sync();
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn.get())) {
    switch (ev->response_type & 0x7f) {
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE:
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: ++count; break;
      default: break;
    }
    std::free(ev);
  }
  return count;
}

// A mapped window of this process that hears buttons and keys.
xcb_window_t open_listening_window(const x11::XConnection& conn) {
  const xcb_window_t window = xcb_generate_id(conn.get());
  const std::uint32_t events[] = {XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window, conn.root(), 650, 120, 320, 280, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
  xcb_map_window(conn.get(), window);
  (void)conn.sync();
  std::this_thread::sleep_for(300ms);
  (void)input_events(conn);
  return window;
}

TEST(WindowOwnerCheck, EveryWindowToolRefusesAWindowOfAnotherPidBeforeAnyInput) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto fixture = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  ASSERT_NE(fixture, self);
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  const xcb_window_t mine = open_listening_window(*conn);

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("window-owner-check");
  using Maker = std::function<std::shared_ptr<core::DriverTool>(const std::shared_ptr<core::PlatformToolContext>&)>;
  // The window's own pixels (no screenshot frame of the pair exists), or
  // desktop pixels: neither proves whose the window is.
  const Json native_point{{"x", 40}, {"y", 40}, {"_native_window_pixels", true}};
  // Where the window manager put the window on the screen.
  auto placed = xcb_translate_coordinates_reply(
      conn->get(), xcb_translate_coordinates(conn->get(), mine, conn->root(), 0, 0), nullptr);
  ASSERT_NE(placed, nullptr);
  const int ox = placed->dst_x, oy = placed->dst_y;
  std::free(placed);
  const Json desktop_point{{"x", ox + 40}, {"y", oy + 40}, {"coordinate_frame", "desktop"}};
  const Json drag_points{{"from_x", 30}, {"from_y", 30}, {"to_x", 200}, {"to_y", 150},
                         {"duration_ms", 50}, {"steps", 2}, {"_native_window_pixels", true}};
  struct Case {
    const char* tool;
    Maker make;
    Json args;
  } cases[] = {
      {"click", tools::make_click_tool, native_point},
      {"click", tools::make_click_tool, desktop_point},
      {"click", tools::make_click_tool,
       Json{{"x", 40}, {"y", 40}, {"_native_window_pixels", true}, {"button", "middle"}, {"count", 2}}},
      {"right_click", tools::make_right_click_tool, native_point},
      {"double_click", tools::make_double_click_tool, native_point},
      {"drag", drag::make_drag_tool, drag_points},
      {"drag", drag::make_drag_tool, Json{{"from_x", ox + 30}, {"from_y", oy + 30}, {"to_x", ox + 200},
                                          {"to_y", oy + 150}, {"coordinate_frame", "desktop"}, {"duration_ms", 50},
                                          {"steps", 2}}},
      {"mouse_button_down", drag::make_mouse_button_down_tool, desktop_point},
      {"mouse_button_down", drag::make_mouse_button_down_tool, native_point},
      {"press_key", keyboard::make_press_key_tool, Json{{"key", "a"}}},
      {"press_key", keyboard::make_press_key_tool, Json{{"key", "enter"}, {"modifiers", Json::array({"ctrl"})}}},
      {"hotkey", keyboard::make_hotkey_tool, Json{{"keys", Json::array({"ctrl", "a"})}}},
      {"type_text", keyboard::make_type_text_tool, Json{{"text", "abc"}}},
  };
  const std::string whose = ": window_id " + std::to_string(mine) + " belongs to pid " + std::to_string(self) +
                            ", not pid " + std::to_string(fixture) +
                            "; no input was sent. Pass the pid that owns the window (list_windows gives both).";
  const Json refused{{"code", "window_owner_pid_mismatch"}, {"effect", "refused"}, {"pid", fixture},
                     {"window_id", mine},                   {"owner_pid", self}};
  for (const char* mode : {"background", "foreground"}) {
    for (const auto& c : cases) {
      Json args = c.args;
      args["pid"] = fixture;
      args["window_id"] = mine;
      args["delivery_mode"] = mode;
      SCOPED_TRACE(std::string(c.tool) + " " + mode + " " + args.dump());
      auto tool = c.make(context);
      auto r = call_tool(*tool, args);
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(r.error());
      EXPECT_EQ(result_text(r), c.tool + whose);
      EXPECT_EQ(structured(r).dump(), refused.dump());
      EXPECT_EQ(input_events(*conn), 0);
    }
  }
  // No button was left held: the cursor's next press is accepted.
  auto up = drag::make_mouse_button_up_tool(context);
  auto released = call_tool(*up, Json{{"pid", fixture}});
  EXPECT_NE(result_text(released).find("No mouse button is currently held"), std::string::npos)
      << result_text(released);
  xcb_destroy_window(conn->get(), mine);
  (void)conn->sync();
  input::release_session_mpx("default");
}

}  // namespace
}  // namespace kiv::platform::test
