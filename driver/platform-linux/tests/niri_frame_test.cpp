// niri (which cannot run here) through a stand-in of its IPC socket: the
// desktop action frame read from niri's outputs, and a window-scoped action
// on a tiled window niri places nowhere, which is told what to change
// instead of being sent for a screenshot it cannot use; move_cursor on a
// window niri cannot place returns niri's answer instead of a move; the
// desktop-scope move and wheel go through the virtual pointer at the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "actions/desktop_layout_readers.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "virtual_pointer_stand_in.hpp"

namespace kiv::platform::test {
namespace {

using nlohmann::json;

json window(std::uint64_t id, bool tiled, std::optional<std::pair<double, double>> at) {
  json layout = {{"tile_size", {640, 480}}, {"window_size", {640, 480}}, {"window_offset_in_tile", {0, 0}}};
  if (tiled) layout["pos_in_scrolling_layout"] = {1, 1};
  if (at) layout["tile_pos_in_workspace_view"] = {at->first, at->second};
  return {{"id", id}, {"pid", 400}, {"workspace_id", 1}, {"is_focused", false}, {"layout", layout}};
}

json output(const std::string& name, int x, int y, int w, int h, bool with_mode = true) {
  json o = {{"name", name},
            {"modes", json::array({{{"width", w}, {"height", h}}})},
            {"logical", {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"scale", 1.0}, {"transform", "Normal"}}}};
  if (with_mode) o["current_mode"] = 0;
  return o;
}

struct NiriState {
  std::mutex mutex;
  // Window 7 is tiled and this niri reports no tiled positions at all;
  // window 9 floats without a reported position.
  json windows = json::array({window(7, true, std::nullopt), window(9, false, std::nullopt)});
  json outputs = {{"DP-1", output("DP-1", 0, 0, 1920, 1080)}};
  int requests = 0;

  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    ++requests;
    json ok;
    if (request == "\"Windows\"") ok = {{"Windows", windows}};
    else if (request == "\"Workspaces\"")
      ok = {{"Workspaces", json::parse(R"([{"id":1,"output":"DP-1","is_active":true,"is_focused":true}])")}};
    else if (request == "\"Outputs\"") ok = {{"Outputs", outputs}};
    else if (request == "\"OverviewState\"") ok = {{"OverviewState", {{"is_open", false}}}};
    else return "{\"Err\":\"unknown request\"}\n";
    return json{{"Ok", ok}}.dump() + "\n";
  }
};

class NiriFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SocketServer>(
        scope_.dir() + "/niri.sock", [this](const std::string& r) { return niri_.answer(r); }, true);
    ::setenv("NIRI_SOCKET", server_->path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  void TearDown() override {
    server_.reset();
    compositor::reset_niri_connection_memory_for_tests();
  }
  int requests() {
    std::lock_guard lock(niri_.mutex);
    return niri_.requests;
  }

  WaylandSessionScope scope_;
  NiriState niri_;
  std::unique_ptr<SocketServer> server_;
};

const std::string kStoreRefusal = "screenshot_context_missing: no get_window_state screenshot of window ";

TEST_F(NiriFrame, TiledWindowsNiriPlacesNowhereAreRefusedWithTheRemedy) {
  ASSERT_TRUE(compositor::wayland_native_input_active());
  auto tiled = drag::resolve_action_window(nullptr, Json::object(), 400, 7);
  ASSERT_FALSE(tiled);
  const std::string detail =
      "foreground_unavailable: niri window 7: this niri release does not report where a tiled window is; upgrade "
      "niri, or use get_desktop_state and a desktop-scope action (needs the display grant), or float the window";
  EXPECT_TRUE(tiled.error().error());
  EXPECT_EQ(result_text(tiled.error()), detail);
  EXPECT_EQ(structured(tiled.error())["code"], "foreground_unavailable");
  EXPECT_EQ(structured(tiled.error())["detail"], detail);
  EXPECT_NE(structured(tiled.error())["suggestion"].get<std::string>().find("after the remedy the detail names"),
            std::string::npos);

  // A floating window, a window niri does not know, and a tiled window niri
  // does place keep the store's refusal.
  struct Case {
    const char* name;
    std::uint64_t window;
  } cases[] = {{"floating without a position", 9}, {"unknown window", 99}};
  for (const auto& c : cases) {
    auto r = drag::resolve_action_window(nullptr, Json::object(), 400, c.window);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(result_text(r.error()).rfind(kStoreRefusal + std::to_string(c.window), 0), 0u)
        << c.name << ": " << result_text(r.error());
  }
  {
    std::lock_guard lock(niri_.mutex);
    niri_.windows = json::array({window(7, true, std::make_pair(10.0, 10.0))});
  }
  auto placed = drag::resolve_action_window(nullptr, Json::object(), 400, 7);
  ASSERT_FALSE(placed);
  EXPECT_EQ(result_text(placed.error()).rfind(kStoreRefusal + "7", 0), 0u) << result_text(placed.error());

  // Window-own pixels need no screenshot, and niri is not asked.
  const int before = requests();
  auto native = drag::resolve_action_window(nullptr, Json{{"_native_window_pixels", true}}, 400, 7);
  ASSERT_TRUE(native);
  EXPECT_EQ(*native, 1.0);
  EXPECT_EQ(requests(), before);
}

TEST_F(NiriFrame, WithoutNativeWaylandInputNiriIsNeverAsked) {
  ::unsetenv("KIV_DRIVER_RS_ENABLE_WAYLAND");
  session::detect_wayland_session();
  compositor::reset_niri_connection_memory_for_tests();
  const int before = requests();
  auto r = drag::resolve_action_window(nullptr, Json::object(), 400, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(result_text(r.error()).rfind(kStoreRefusal + "7", 0), 0u) << result_text(r.error());
  EXPECT_EQ(requests(), before);
}

TEST_F(NiriFrame, MoveCursorReturnsTheMappingErrorOfAWindowNiriCannotPlace) {
  ASSERT_TRUE(compositor::wayland_native_input_active());
  auto tool = drag::make_move_cursor_tool(nullptr);
  auto r = call_tool(*tool, Json{{"pid", 400}, {"window_id", 9}, {"x", 5}, {"y", 5}, {"_native_window_pixels", true}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "niri window 9 is not placed on any output");
}

TEST_F(NiriFrame, DesktopMoveAndWheelGoThroughTheVirtualPointer) {
  const std::string display = scope_.dir() + "/wayland-vp";
  VirtualPointerStandIn compositor(display, 1000, 800);
  ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
  {
    std::lock_guard lock(niri_.mutex);
    niri_.outputs = {{"DP-1", output("DP-1", 0, 0, 1000, 800)}};
  }
  ASSERT_TRUE(compositor::wayland_native_input_active());
  auto motion_at = [&](const std::string& line) {
    for (int i = 0; i < 300; ++i) {
      auto log = compositor.log();
      if (std::find(log.begin(), log.end(), line) != log.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  auto move = drag::make_move_cursor_tool(nullptr);
  auto r = call_tool(*move, Json{{"scope", "desktop"}, {"x", 300.5}, {"y", 200}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Moved the real desktop pointer to (301, 200).");
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_wayland_virtual_pointer);
  EXPECT_TRUE(motion_at("motion 301 200 1000 800"));
  EXPECT_TRUE(compositor.pressed().empty());

  // The desktop wheel reads niri's frame instead of refusing.
  auto scroll = tools::make_scroll_tool(nullptr);
  auto wheel = call_tool(*scroll, Json{{"scope", "desktop"}, {"x", 40}, {"y", 50}, {"direction", "down"}});
  ASSERT_FALSE(wheel.error()) << result_text(wheel);
  EXPECT_TRUE(motion_at("motion 40 50 1000 800"));

  // A point on no output of niri's moves nothing.
  const auto before = compositor.log().size();
  auto off = call_tool(*move, Json{{"scope", "desktop"}, {"x", 5000}, {"y", 5}});
  EXPECT_TRUE(off.error());
  EXPECT_EQ(result_text(off),
            "desktop point (5000, 5) is not on a powered monitor in the current layout; call get_desktop_state again");
  EXPECT_EQ(compositor.log().size(), before);
}

TEST_F(NiriFrame, TheDesktopFrameIsTheUnionOfNirisEnabledOutputs) {
  ASSERT_TRUE(compositor::wayland_native_input_active());
  struct Case {
    const char* name;
    json outputs;
    std::string error;  // empty: the frame is 3200x1080
  } cases[] = {
      {"two outputs and a disabled one",
       {{"DP-1", output("DP-1", -1920, 0, 1920, 1080)},
        {"HDMI-1", output("HDMI-1", 0, 100, 1280, 800)},
        {"DP-2", [] {
           json o = output("DP-2", 5000, 0, 800, 600);
           o["logical"] = nullptr;
           return o;
         }()}},
       ""},
      {"no enabled output",
       {{"DP-1", [] {
           json o = output("DP-1", 0, 0, 1920, 1080);
           o["logical"] = nullptr;
           return o;
         }()}},
       "niri has no enabled output"},
      {"no current mode", {{"DP-1", output("DP-1", 0, 0, 1920, 1080, false)}}, "niri output DP-1 has no current mode"},
      {"too large",
       {{"DP-1", output("DP-1", 0, 0, 1920, 1080)}, {"DP-3", output("DP-3", 20000, 0, 1920, 1080)}},
       "niri's outputs span 21920x1080 logical pixels, too large for one desktop frame"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(niri_.mutex);
      niri_.outputs = c.outputs;
    }
    auto frame = actions::desktop_action_frame(640, 480);
    if (c.error.empty()) {
      ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
      EXPECT_EQ(*frame, (actions::FrameSize{3200, 1080})) << c.name;
      auto layout = actions::niri_desktop_layout();
      ASSERT_TRUE(layout) << c.name;
      EXPECT_EQ(layout->x, -1920);
      EXPECT_EQ(layout->y, 0);
      ASSERT_EQ(layout->outputs.size(), 2u);
      EXPECT_EQ(layout->outputs[0].name, "DP-1");
      EXPECT_EQ(layout->outputs[1].name, "HDMI-1");
      EXPECT_EQ(layout->outputs[1].y, 100);
    } else {
      ASSERT_FALSE(frame) << c.name;
      EXPECT_EQ(frame.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::platform::test
