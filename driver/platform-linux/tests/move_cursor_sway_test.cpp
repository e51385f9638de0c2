// move_cursor and the desktop action frame on real headless sway: a
// desktop-scope move goes through the driver's virtual pointer and a native
// GTK window of the test's own sees the pointer arrive at the point; the
// desktop frame is the union of sway's outputs as xdg-output announces them.
//
// sway's IPC only talks to its own user, so the steps run in a child
// process of this test binary started as sway's user (MoveCursorSwayChild
// does nothing unless its environment asks for it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sway_pointer_probe.hpp"
#include "actions/action_frame.hpp"
#include "actions/desktop_layout_readers.hpp"
#include "compositor/sway_ipc.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/line_child.hpp"
#include "pointer/desktop_wayland.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

std::optional<compositor::SwayWindow> window_of(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto windows = compositor::sway_windows(Clock::now() + 1s);
    if (windows)
      for (const auto& w : *windows)
        if (w.pid == pid && w.width > 0) return compositor::sway_window_by_id(w.id);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// ---- the child half: runs as sway's user -------------------------------

TEST(MoveCursorSwayChild, Steps) {
  if (std::getenv("KIV_MOVE_CURSOR_SWAY") == nullptr) GTEST_SKIP() << "run by MoveCursorSway as sway's user";
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());

  // The desktop frame is the box around sway's active outputs, and
  // xdg-output names the same outputs.
  auto reply = compositor::sway_ipc_request(3, "", Clock::now() + 2s);
  ASSERT_TRUE(reply) << reply.error().message();
  auto boxes = pointer::sway_powered_outputs(*reply);
  ASSERT_TRUE(boxes && !boxes->empty());
  std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const auto& b : *boxes) {
    x0 = std::min(x0, b.x), y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.x + b.width), y1 = std::max(y1, b.y + b.height);
  }
  auto frame = actions::desktop_action_frame(1, 1);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(*frame, (actions::FrameSize{static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}));
  auto layout = actions::read_logical_output_layout();
  ASSERT_TRUE(layout && *layout);
  EXPECT_EQ((*layout)->x, x0);
  EXPECT_EQ((*layout)->y, y0);
  std::vector<std::string> names, sway_names;
  for (const auto& o : (*layout)->outputs) names.push_back(o.name);
  for (const auto& o : Json::parse(*reply))
    if (o.value("active", false)) sway_names.push_back(o.value("name", ""));
  std::sort(names.begin(), names.end());
  std::sort(sway_names.begin(), sway_names.end());
  EXPECT_EQ(names, sway_names);

  // A native GTK window that records the pointer events it gets.
  TempDir dir;
  const std::string events = dir.path() + "/events";
  kiv::testing::LineChild probe({"/usr/bin/env", "-i", std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR"),
                                 std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY"),
                                 "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "HOME=" + dir.path(), "/usr/bin/python3",
                                 std::string(KIV_PLATFORM_TEST_DIR) + "/pointer_probe.py", events});
  ASSERT_EQ(probe.first_line(), "ready");
  auto w = window_of(probe.pid());
  ASSERT_TRUE(w) << "the probe's window is not in sway's tree";
  const int px = w->x + w->content_x + 150, py = w->y + w->content_y + 120;

  auto tool = drag::make_move_cursor_tool(std::make_shared<core::PlatformToolContext>());
  auto r = call_tool(*tool, Json{{"scope", "desktop"}, {"x", px + 0.4}, {"y", py}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r),
            "Moved the real desktop pointer to (" + std::to_string(px) + ", " + std::to_string(py) + ").");
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_wayland_virtual_pointer);
  bool arrived = false;
  for (int i = 0; i < 150 && !arrived; ++i) {
    for (const auto& line : lines_of(events))
      if (line == "enter 150 120" || line == "motion 150 120") arrived = true;
    if (!arrived) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(arrived) << "the probe saw no pointer at (150, 120)";

  // A point on no powered output moves nothing.
  const auto before = lines_of(events).size();
  auto off = call_tool(*tool, Json{{"scope", "desktop"}, {"x", -5000}, {"y", -5000}});
  EXPECT_TRUE(off.error());
  EXPECT_EQ(result_text(off),
            "desktop point (-5000, -5000) is not on a powered monitor in the current layout; call get_desktop_state "
            "again");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lines_of(events).size(), before);

}

// ---- the parent half ------------------------------------------------------

TEST(MoveCursorSway, DesktopMovesSwaysPointerAndTheFrameIsSwaysLayout) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway));
  auto [status, output] = run_self_in_sway_session("MoveCursorSwayChild.Steps", {"KIV_MOVE_CURSOR_SWAY=1"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform::test
