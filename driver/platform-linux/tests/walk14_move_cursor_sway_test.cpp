// move_cursor's window path on headless sway, where the screen point comes
// from sway's own report of the window: the agent's cursor is told the
// window and glides to the content origin plus the point, and a native GTK
// window of the test's own sees no pointer event, since the person's pointer
// stays where it is.
//
// sway's IPC only talks to its own user, so the steps run in a child process
// of this test binary started as sway's user.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cursor_recorder.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/line_child.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "sway_pointer_probe.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRest = 0.7853981633974483;

TEST(WalkMoveCursorSwayChild, WindowPath) {
  if (std::getenv("KIV_WALK14_MOVE_CURSOR_SWAY") == nullptr) GTEST_SKIP() << "run by WalkMoveCursorSway";
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());

  TempDir dir;
  const std::string events = dir.path() + "/events";
  kiv::testing::LineChild probe({"/usr/bin/env", "-i", std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR"),
                                 std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY"),
                                 "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "HOME=" + dir.path(), "/usr/bin/python3",
                                 std::string(KIV_PLATFORM_TEST_DIR) + "/pointer_probe.py", events});
  ASSERT_EQ(probe.first_line(), "ready");
  auto w = sway_window_of(probe.pid());
  ASSERT_TRUE(w) << "the probe's window is not in sway's tree";
  std::this_thread::sleep_for(300ms);
  const auto before = lines_of(events).size();

  auto tool = drag::make_move_cursor_tool(std::make_shared<core::PlatformToolContext>());
  const auto window = static_cast<std::uint64_t>(w->id);
  CursorRecorder updates("walk14-sway");
  auto r = call_tool(*tool, Json{{"session", "walk14-sway"}, {"pid", probe.pid()}, {"window_id", window}, {"x", 30},
                                 {"y", 40}, {"_native_window_pixels", true}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("Agent cursor 'walk14-sway' moved over window " + std::to_string(window) +
                                     " at (30, 40); the user's pointer did not move.",
                                 0),
            0u)
      << result_text(r);
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->path, core::DeliveryPath::agent_cursor_overlay);
  EXPECT_EQ(updates.rows(),
            (std::vector<std::string>{"window " + std::to_string(window),
                                      cursor_row(pointer::GlideFrameUpdate{
                                          {double(w->x + w->content_x + 30), double(w->y + w->content_y + 40)},
                                          kRest})}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_of(events).size(), before) << "the window saw pointer input";
  pointer::forget_agent_cursor("walk14-sway");
}

TEST(WalkMoveCursorSway, WindowPathMovesOnlyTheAgentCursor) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway));
  auto [status, output] =
      run_self_in_sway_session("WalkMoveCursorSwayChild.WindowPath", {"KIV_WALK14_MOVE_CURSOR_SWAY=1"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform::test
