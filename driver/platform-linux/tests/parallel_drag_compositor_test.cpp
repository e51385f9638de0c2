// parallel_mouse_drag under the driver's own compositor, against a stand-in
// of its inject socket on the X11 test desktop: every drag goes in one batch
// (presses, then the steps of all drags side by side, then the releases),
// each path resampled evenly by length; a window the session cannot name and
// the compositor's refusal end the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

TEST(ParallelDragCompositor, AllDragsGoAsOneBatchThroughTheInjectSocket) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const std::uint64_t window = desk.fixture_xid();
  const std::string app = "pid:" + std::to_string(desk.fixture_pid());
  WaylandSessionScope scope;
  std::string refuse;  // the line the compositor refuses
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [&](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (!refuse.empty() && line == refuse) return "err no such seat\n";
        return "ok\n";
      },
      true);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  // A plain X11 desktop: the session lists X11 windows, and the configured
  // socket still takes the drags.
  ScopedEnv plain("KIV_DRIVER_RS_ENABLE_WAYLAND", nullptr);
  session::detect_wayland_session();
  auto tool = drag::make_parallel_mouse_drag_tool(nullptr);
  const Json drags = Json::array(
      {Json{{"window_id", window}, {"from_x", 0}, {"from_y", 0}, {"to_x", 30}, {"to_y", 0}, {"steps", 3}},
       Json{{"window_id", window}, {"path", {{0, 0}, {10, 0}, {10, 10}}}, {"steps", 2}, {"button", "right"}}});
  auto sent_since = [&](std::size_t before) {
    auto all = inject.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    std::erase(sent, std::string("kiv-inject v1"));
    return sent;
  };

  auto before = inject.requests().size();
  auto r = call_tool(*tool, Json{{"drags", drags}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Ran 2 concurrent drags (multi-cursor via kiv-compositor).");
  EXPECT_FALSE(r.structured);
  const std::string a = "m " + app + " 0 ", b = "m " + app + " 1 ";
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{a + "0.0 0.0", "b " + app + " 0 272 1", b + "0.0 0.0", "b " + app + " 1 273 1",
                                      a + "10.0 0.0", b + "10.0 0.0", a + "20.0 0.0", b + "10.0 10.0", a + "30.0 0.0",
                                      b + "10.0 10.0", "b " + app + " 0 272 0", "b " + app + " 1 273 0"}));

  // A window the session does not list has no selector: nothing is sent.
  Json unknown = drags;
  unknown[1]["window_id"] = 0x7ffffff0;
  before = inject.requests().size();
  r = call_tool(*tool, Json{{"drags", unknown}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "no known kiv-compositor app_id for window " + std::to_string(0x7ffffff0) +
                                "; call list_windows first so its Wayland identity is registered");
  EXPECT_TRUE(sent_since(before).empty());

  // The compositor's refusal is the call's failure.
  refuse = "b " + app + " 1 273 1";
  r = call_tool(*tool, Json{{"drags", drags}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "kiv-compositor rejected the command: no such seat");
}

}  // namespace
}  // namespace kiv::platform::test
