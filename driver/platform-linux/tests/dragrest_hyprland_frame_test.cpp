// Desktop-frame points on a native Hyprland session with the compositor
// input plug-in (Hyprland cannot run here: its IPC socket and the plug-in's
// lanes are stand-ins served by this process). get_desktop_state pixels start
// at the layout's origin, so a desktop pixel lands in a window at
// pixel + layout origin - window origin; the lane gets those window-local
// points, and a window Hyprland does not list is refused before any input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane_stand_in.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

// Two monitors, the left one at negative coordinates: the layout's origin
// is (-1280, -100). The one client sits at (100, 200) in Hyprland's space.
constexpr const char* kMonitors =
    R"([{"name":"L","x":-1280,"y":-100,"width":1280,"height":1024,"scale":1,"transform":0,"disabled":false},)"
    R"({"name":"R","x":0,"y":0,"width":1920,"height":1080,"scale":1,"transform":0,"disabled":false}])";
constexpr std::uint64_t kWindow = 0xabc;

std::string clients_json(std::int64_t pid) {
  return R"([{"address":"0xabc","pid":)" + std::to_string(pid) +
         R"(,"title":"t","class":"c","at":[100,200],"size":[800,600],"xwayland":false}])";
}

struct HyprlandPluginDesktop {
  explicit HyprlandPluginDesktop(std::int64_t pid)
      : mode("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1"),
        scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "framesig"}}),
        ipc(scope.dir() + "/hypr/framesig/.socket.sock",
            [clients = clients_json(pid)](const std::string& r) {
              if (r == "j/clients") return clients;
              if (r == "j/monitors") return std::string(kMonitors);
              if (r == "j/locked") return std::string(R"({"locked":false})");
              return std::string("unknown");
            },
            false),
        lanes(scope.dir() + "/hypr/framesig", true) {}
  ScopedEnv mode;
  WaylandSessionScope scope;
  SocketServer ipc;
  LaneStandIn lanes;
};

TEST(DragrestHyprlandFrame, DesktopPixelsBecomeWindowPixelsForTheLane) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  HyprlandPluginDesktop desk(self);

  // The mapping itself: the layout's origin added, the window's taken off.
  auto p = drag::desktop_point_to_window_local(kWindow, 1400, 350.5);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_DOUBLE_EQ(p->first, 20);
  EXPECT_DOUBLE_EQ(p->second, 50.5);
  auto unknown = drag::desktop_point_to_window_local(0xdead, 1400, 350);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Hyprland does not list window 57005");

  auto registry = core::process_session_registry();
  const Json identity{{"session", "frame-lane"}, {"_transport_session_id", "conn:frame"}};
  auto started = core::start_session_call(
      *registry, Json{{"session", "frame-lane"}, {"_public_session_label", "frame-lane"},
                      {"_transport_session_id", "conn:frame"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  const std::string t(32, 'c');

  // A drag in desktop pixels reaches the lane in the window's own pixels,
  // whichever way the desktop frame was asked for.
  auto drag = drag::make_drag_tool(nullptr);
  for (const Json& frame : {Json{{"scope", "desktop"}}, Json{{"coordinate_frame", "desktop"}}}) {
    Json args = identity;
    args.update(Json{{"pid", self}, {"window_id", kWindow}, {"from_x", 1400}, {"from_y", 350}, {"to_x", 1700},
                     {"to_y", 330.5}, {"duration_ms", 50}, {"steps", 1}});
    args.update(frame);
    const auto drags = desk.lanes.count("DRAG ");
    auto r = call_tool(*drag, args);
    ASSERT_FALSE(r.error()) << frame.dump() << ": " << result_text(r);
    EXPECT_EQ(desk.lanes.count("DRAG "), drags + 1) << frame.dump();
    const auto requests = desk.lanes.requests();
    const std::string sent = requests.empty() ? "" : requests.back();
    // "DRAG <seq> <target> <revision> from_x from_y to_x to_y duration"
    EXPECT_NE(sent.find(" 7 20 50 320 30.5 50"), std::string::npos) << sent;
  }

  // A window Hyprland does not list: no guess, nothing reaches the lane.
  const auto before = desk.lanes.requests().size();
  Json stray = identity;
  stray.update(Json{{"pid", self}, {"window_id", 0xdead}, {"from_x", 1400}, {"from_y", 350}, {"to_x", 1700},
                    {"to_y", 330}, {"scope", "desktop"}});
  auto refused = call_tool(*drag, stray);
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(result_text(refused),
            "desktop-frame coordinates could not be mapped into window 57005: Hyprland does not list window 57005");
  EXPECT_EQ(desk.lanes.requests().size(), before);

  // The wheel takes the same mapping on its way to the lane.
  auto scroll = tools::make_scroll_tool(nullptr);
  Json wheel = identity;
  wheel.update(Json{{"pid", self}, {"window_id", kWindow}, {"x", 1400}, {"y", 350}, {"direction", "down"},
                    {"amount", 1}, {"coordinate_frame", "desktop"}});
  auto scrolled = call_tool(*scroll, wheel);
  EXPECT_FALSE(scrolled.error()) << result_text(scrolled);
  EXPECT_EQ(desk.lanes.count("SCROLL "), 1);
  const auto requests = desk.lanes.requests();
  bool at_point = false;
  for (const auto& r : requests) at_point |= r.rfind("SCROLL ", 0) == 0 && r.find(" 7 20 50 0 ") != std::string::npos;
  EXPECT_TRUE(at_point) << (requests.empty() ? "" : requests.back());

  core::end_session_call(*registry, identity);
  desk.lanes.hang_up_all();
}

}  // namespace
}  // namespace kiv::platform::test
