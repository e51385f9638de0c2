// The drag tool's synthetic route (the fallback where no background pointer
// serves, here a KDE Plasma X11 session): a plain window of this process
// sees the press, the held motions and the release, each sent as its own
// time-limited step, with the pause between motions.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

TEST(XSendDragTool, StepsArePostedToTheWindowAndTheReleaseAlwaysFollows) {
  ASSERT_TRUE(x11_fixture_desktop());
  ScopedEnv type("XDG_SESSION_TYPE", "x11");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  auto c = x11::XConnection::open();
  ASSERT_TRUE(c);
  xcb_window_t w = xcb_generate_id(c->get());
  std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(c->get(), XCB_COPY_FROM_PARENT, w, c->root(), 30, 40, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto pid_atom = c->reply(xcb_intern_atom(c->get(), 0, 11, "_NET_WM_PID"), xcb_intern_atom_reply, "InternAtom");
  ASSERT_TRUE(pid_atom);
  xcb_change_property(c->get(), XCB_PROP_MODE_REPLACE, w, (*pid_atom)->atom, XCB_ATOM_CARDINAL, 32, 1, &self);
  xcb_map_window(c->get(), w);
  ASSERT_TRUE(c->sync());
  auto events = [&] {
    std::vector<std::tuple<int, int, int, int>> out;  // code, detail, x, y
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c->get())) {
        int code = e->response_type & 0x7f;
        if (code >= 4 && code <= 6) {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          out.emplace_back(code, b->detail, b->event_x, b->event_y);
        }
        std::free(e);
      }
      std::this_thread::sleep_for(10ms);
    }
    return out;
  };
  auto tool = drag::make_drag_tool(nullptr);
  const Json args{{"pid", self},      {"window_id", w}, {"from_x", 10},     {"from_y", 10},
                  {"to_x", 50},       {"to_y", 30},     {"duration_ms", 40}, {"steps", 4},
                  {"_native_window_pixels", true}, {"session", "xsend-cursor"}};
  pointer::forget_agent_cursor("xsend-cursor");
  CursorRecorder updates("xsend-cursor");
  auto r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Posted drag (left) to pid " + std::to_string(self) +
                                " from (10, 10) \u2192 (50, 30) in 40ms / 4 steps (delivery_mode=background, "
                                "path=x11_xsendevent); not verified \u2014 confirm with a screenshot.");
  EXPECT_EQ(events(), (std::vector<std::tuple<int, int, int, int>>{{4, 1, 10, 10},
                                                                   {6, 0, 20, 15},
                                                                   {6, 0, 30, 20},
                                                                   {6, 0, 40, 25},
                                                                   {6, 0, 50, 30},
                                                                   {5, 1, 50, 30}}));
  // The cursor glides to the start on the screen (the window sits at 30,40),
  // shows the held button, takes its pose after each step, and rests at
  // the end.
  constexpr double kRest = 0.7853981633974483;
  auto pose = [&](double x, double y) {
    return position_row({x + 11.313708498984761, y + 11.31370849898476}, kRest);
  };
  EXPECT_EQ(updates.rows(),
            (std::vector<std::string>{"window " + std::to_string(w), cursor_row(pointer::GlideFrameUpdate{{40, 50}, kRest}),
                                      position_row({40, 50}), cursor_row(pointer::TargetPointUpdate{{40, 50}}),
                                      "button_held true", pose(50, 55), pose(60, 60), pose(70, 65), pose(80, 70),
                                      "button_held false", pose(80, 70)}));
  EXPECT_EQ(pointer::agent_cursor_entry("xsend-cursor")->position, pointer::ScreenPoint(80, 70));
  xcb_destroy_window(c->get(), w);
  (void)c->sync();
}

}  // namespace
}  // namespace kiv::platform::test
