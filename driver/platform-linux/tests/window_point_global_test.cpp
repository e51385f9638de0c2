// A window-local point in the global pointer space: the fixture's window on
// the X11 test desktop, a window nobody knows, the 32-bit limits, and niri
// against a stand-in of its IPC socket (one output, two outputs, a window
// placed nowhere, a window gone).
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "pointer/window_point_global.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::test {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(WindowPointGlobal, SaturatingOffsets) {
  struct Case {
    pointer::IntPoint point, origin, expect;
  } cases[] = {
      {{10, 20}, {100, 200}, {110, 220}},
      {{-5, -5}, {3, 4}, {-2, -1}},
      {{kMax - 10, 0}, {1000, 0}, {kMax, 0}},
      {{0, kMin + 1}, {0, -50}, {0, kMin}},
      {{kMax, kMin}, {kMax, kMin}, {kMax, kMin}},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer::saturating_offset(c.point, c.origin), c.expect);
}

TEST(WindowPointGlobal, TheFixtureWindowOnX11) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto pid = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  auto windows = tools::list_session_windows(pid);
  ASSERT_FALSE(windows.empty());
  const auto& w = windows.front();
  auto p = pointer::window_point_to_global(w.window_id, {10, 20});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, std::make_pair(w.x + 10, w.y + 20));
  // Near the limit the sum stops at the largest value instead of wrapping.
  auto big = pointer::window_point_to_global(w.window_id, {kMax - 1, 0});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->first, w.x >= 1 ? kMax : kMax - 1 + w.x);
  // A window no backend knows leaves the point as it was.
  auto unknown = pointer::window_point_to_global(0x7ffffff0, {10, 20});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::make_pair(10, 20));
}

std::string niri_reply(const std::string& key, std::string value) {
  std::erase(value, '\n');
  return "{\"Ok\":{\"" + key + "\":" + value + "}}\n";
}

struct NiriStandIn {
  explicit NiriStandIn(std::string outputs)
      : ipc(scope.dir() + "/niri.sock",
            [outputs](const std::string& request) {
              if (request == "\"Windows\"")
                return niri_reply("Windows", R"([
                  {"id":7,"pid":400,"workspace_id":1,
                   "layout":{"window_size":[640,480],"tile_pos_in_workspace_view":[100,50],"window_offset_in_tile":[2,3]}},
                  {"id":8,"pid":400,"workspace_id":2,
                   "layout":{"window_size":[640,480],"tile_pos_in_workspace_view":[0,0]}}])");
              if (request == "\"Workspaces\"")
                return niri_reply("Workspaces", R"([{"id":1,"output":"HDMI-1","is_active":true},
                                                    {"id":2,"output":"HDMI-1","is_active":false}])");
              if (request == "\"Outputs\"") return niri_reply("Outputs", outputs);
              return std::string("{\"Err\":\"unknown\"}\n");
            },
            true) {
    ::setenv("NIRI_SOCKET", ipc.path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  ~NiriStandIn() { compositor::reset_niri_connection_memory_for_tests(); }
  WaylandSessionScope scope;
  SocketServer ipc;
};

TEST(WindowPointGlobal, NiriLayouts) {
  const std::string one = R"({"HDMI-1":{"logical":{"x":1920,"y":0,"width":1280,"height":800}}})";
  {
    NiriStandIn niri(one);
    ASSERT_TRUE(compositor::wayland_native_input_active());
    auto p = pointer::window_point_to_global(7, {10, 20});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, std::make_pair(2022 + 10, 53 + 20));
    auto hidden = pointer::window_point_to_global(8, {1, 1});
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().message(), "niri window 8 is not placed on any output");
    auto gone = pointer::window_point_to_global(9, {1, 1});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "niri window 9 no longer exists");
  }
  {
    NiriStandIn niri(R"({"HDMI-1":{"logical":{"x":0,"y":0,"width":1280,"height":800}},
                         "DP-2":{"logical":{"x":1280,"y":0,"width":1280,"height":800}}})");
    auto p = pointer::window_point_to_global(7, {10, 20});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(),
              "niri window-coordinate pointer input supports a single output; this layout has 2");
  }
}

}  // namespace
}  // namespace kiv::platform::test
