// What move_cursor tells the agent cursor: the window it names (none on the
// overlay path) and one glide to the point, on the test desktop's fixture
// window; on niri a window point the compositor cannot place ends the call
// before the cursor is told anything.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "kiv/testing/desktop.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;

constexpr double kRest = 0.7853981633974483;

std::string glide_row(double x, double y) { return cursor_row(pointer::GlideFrameUpdate{{x, y}, kRest}); }

TEST(MoveCursorUpdates, TheWindowThenOneGlideToThePoint) {
  ASSERT_TRUE(x11_fixture_desktop());
  const std::uint64_t window = shared_desktop().fixture_xid();
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const auto root = drag::window_point_to_root(window, 30, 40).value();
  auto tool = drag::make_move_cursor_tool(nullptr);
  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> rows;
  } cases[] = {
      {"window path",
       {{"session", "mc-window"}, {"pid", pid}, {"window_id", window}, {"x", 30}, {"y", 40},
        {"_native_window_pixels", true}},
       {"window " + std::to_string(window), glide_row(root.first, root.second)}},
      // Without both a pid and a window the cursor names no window.
      {"overlay path", {{"session", "mc-overlay"}, {"window_id", window}, {"x", 5.5}, {"y", -6}},
       {"window 0", glide_row(5.5, -6)}},
      {"overlay path, cursor_id", {{"cursor_id", "mc-id"}}, {"window 0", glide_row(0, 0)}},
  };
  for (const auto& c : cases) {
    const std::string key = core::cursor_session_key(c.args);
    pointer::forget_agent_cursor(key);
    CursorRecorder updates(key);
    auto r = call_tool(*tool, c.args);
    EXPECT_FALSE(r.error()) << c.name << ": " << result_text(r);
    EXPECT_EQ(updates.rows(), c.rows) << c.name;
    pointer::forget_agent_cursor(key);
  }
}

TEST(MoveCursorUpdates, AWindowPointNiriCannotPlaceEndsTheCall) {
  WaylandSessionScope scope;
  // niri knows no windows at all.
  SocketServer niri(
      scope.dir() + "/niri.sock",
      [](const std::string& request) -> std::string {
        if (request == "\"Windows\"") return R"({"Ok":{"Windows":[]}})" "\n";
        if (request == "\"Workspaces\"") return R"({"Ok":{"Workspaces":[]}})" "\n";
        if (request == "\"Outputs\"")
          return R"({"Ok":{"Outputs":{"HDMI-1":{"logical":{"x":0,"y":0,"width":1280,"height":800}}}}})" "\n";
        return R"({"Err":"unknown request"})" "\n";
      },
      true);
  ::setenv("NIRI_SOCKET", niri.path().c_str(), 1);
  session::detect_wayland_session();
  compositor::reset_niri_connection_memory_for_tests();
  ASSERT_TRUE(compositor::wayland_native_input_active());

  CursorRecorder updates("mc-niri");
  auto r = call_tool(*drag::make_move_cursor_tool(nullptr),
                     Json{{"session", "mc-niri"}, {"pid", 1}, {"window_id", 9}, {"x", 1}, {"y", 2},
                          {"_native_window_pixels", true}});
  EXPECT_TRUE(r.error());
  EXPECT_NE(result_text(r).find("niri window 9 no longer exists"), std::string::npos) << result_text(r);
  EXPECT_TRUE(updates.rows().empty());
  compositor::reset_niri_connection_memory_for_tests();
}

}  // namespace
}  // namespace kiv::platform::test
