// The window tools on Hyprland and niri, which cannot run here: the session
// window list and bring_to_front against stand-ins of their IPC sockets.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::test {
namespace {

std::string hyprland_client(const char* address, int pid, const char* title, int x, int y, int w, int h) {
  return nlohmann::json{{"address", address}, {"pid", pid},          {"title", title}, {"class", "app"},
                        {"at", {x, y}},       {"size", {w, h}},      {"xwayland", false}}
      .dump();
}

struct HyprlandSession {
  explicit HyprlandSession(const std::string& clients)
      : scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "windowtools"}}),
        ipc(scope.dir() + "/hypr/windowtools/.socket.sock",
            [clients](const std::string& request) { return request == "j/clients" ? clients : std::string("unknown"); },
            false) {}
  WaylandSessionScope scope;
  SocketServer ipc;
};

// niri with windows 7 and 8 of pid 400 (8 on an inactive workspace) and 9
// of pid 401; FocusWindow moves the focus.
struct NiriStandIn {
  std::mutex mutex;
  std::uint64_t focused = 9;
  std::vector<std::uint64_t> focus_requests;

  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    auto window = [&](std::uint64_t id, int pid, int workspace, int x, int y) {
      return nlohmann::json{{"id", id},
                            {"title", "W" + std::to_string(id)},
                            {"app_id", "app"},
                            {"pid", pid},
                            {"workspace_id", workspace},
                            {"is_focused", focused == id},
                            {"layout", {{"window_size", {640, 480}}, {"tile_pos_in_workspace_view", {x, y}}}}};
    };
    nlohmann::json ok;
    if (request == "\"Windows\"") {
      ok = {{"Windows", nlohmann::json::array({window(7, 400, 1, 100, 50), window(8, 400, 2, 0, 0),
                                               window(9, 401, 1, 800, 0)})}};
    } else if (request == "\"Workspaces\"") {
      ok = {{"Workspaces", nlohmann::json::array({{{"id", 1}, {"idx", 1}, {"output", "HDMI-1"}, {"is_active", true},
                                                   {"is_focused", true}, {"active_window_id", focused}},
                                                  {{"id", 2}, {"idx", 2}, {"output", "HDMI-1"}, {"is_active", false},
                                                   {"is_focused", false}, {"active_window_id", 8}}})}};
    } else if (request == "\"Outputs\"") {
      ok = {{"Outputs", {{"HDMI-1", {{"logical", {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 800}}}}}}}};
    } else if (request == "\"FocusedWindow\"") {
      ok = {{"FocusedWindow", window(focused, focused == 9 ? 401 : 400, 1, 0, 0)}};
    } else if (request == "\"OverviewState\"") {
      ok = {{"OverviewState", {{"is_open", false}}}};
    } else {
      auto body = nlohmann::json::parse(request, nullptr, false);
      if (body.is_object() && body.contains("Action") && body["Action"].contains("FocusWindow")) {
        focused = body["Action"]["FocusWindow"]["id"].get<std::uint64_t>();
        focus_requests.push_back(focused);
        return "{\"Ok\":\"Handled\"}\n";
      }
      return "{\"Err\":\"unknown request\"}\n";
    }
    return nlohmann::json{{"Ok", ok}}.dump() + "\n";
  }
};

struct NiriSession {
  NiriSession()
      : ipc(scope.dir() + "/niri.sock", [this](const std::string& r) { return niri.answer(r); }, true) {
    ::setenv("NIRI_SOCKET", ipc.path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  ~NiriSession() { compositor::reset_niri_connection_memory_for_tests(); }
  WaylandSessionScope scope;
  NiriStandIn niri;
  SocketServer ipc;
};

struct Listed {
  std::uint64_t id;
  std::optional<std::uint32_t> pid;
  std::int32_t x, y, width, height;
  bool on_screen;
};

void expect_windows(const std::vector<session::SessionWindow>& got, const std::vector<Listed>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].window_id, want[i].id) << what << " " << i;
    EXPECT_EQ(got[i].pid, want[i].pid) << what << " " << i;
    EXPECT_EQ(std::make_pair(got[i].x, got[i].y), std::make_pair(want[i].x, want[i].y)) << what << " " << i;
    EXPECT_EQ(std::make_pair(got[i].width, got[i].height), std::make_pair(want[i].width, want[i].height))
        << what << " " << i;
    EXPECT_EQ(got[i].is_on_screen, want[i].on_screen) << what << " " << i;
    EXPECT_FALSE(got[i].z_index) << what << " " << i;  // neither compositor gives a stacking order
  }
}

TEST(WaylandSessionWindows, HyprlandClientsAreTheWindows) {
  HyprlandSession s("[" + hyprland_client("0xa1", 100, "Editor", 10, 20, 800, 600) + "," +
                    hyprland_client("0xa2", 101, "Other", 900, 20, 300, 200) + "," +
                    hyprland_client("0xa3", 100, "Hidden", 0, 0, 0, 0) + "]");
  expect_windows(tools::list_session_windows(100),
                 {{0xa1, 100, 10, 20, 800, 600, true}, {0xa3, 100, 0, 0, 0, 0, false}}, "pid 100");
  EXPECT_EQ(tools::list_session_windows(std::nullopt).size(), 3u);
  EXPECT_TRUE(tools::list_session_windows(102).empty());
  const auto first = tools::list_session_windows(101);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Other");
  EXPECT_EQ(first[0].app_name, "app");
}

TEST(WaylandSessionWindows, NiriWindowsArePlacedOnTheirOutput) {
  NiriSession s;
  expect_windows(tools::list_session_windows(400),
                 {{7, 400, 2020, 50, 640, 480, true}, {8, 400, 0, 0, 640, 480, false}}, "pid 400");
  expect_windows(tools::list_session_windows(401), {{9, 401, 2720, 0, 640, 480, true}}, "pid 401");
}

TEST(WaylandBringToFront, HyprlandNeedsAnExactWindowAndThePlugin) {
  HyprlandSession s("[" + hyprland_client("0xa1", 100, "Editor", 10, 20, 800, 600) + "]");
  auto tool = tools::make_bring_to_front_tool(nullptr);
  // The pid has a window, but only an exact window id may be activated.
  auto bare = call_tool(*tool, Json{{"pid", 100}});
  EXPECT_TRUE(bare.error());
  EXPECT_NE(structured(bare).dump().find("unsupported_operation"), std::string::npos) << structured(bare).dump();
  EXPECT_NE(structured(bare).dump().find("an exact window_id is required"), std::string::npos);
  // With one, the plug-in lane refuses while the plug-in path is off.
  auto exact = call_tool(*tool, Json{{"pid", 100}, {"window_id", 0xa1}});
  EXPECT_NE(structured(exact).dump().find("production Hyprland input plugin is unavailable"), std::string::npos)
      << structured(exact).dump() << result_text(exact);
}

TEST(WaylandBringToFront, NiriFocusesTheProvenWindowAndKeepsIt) {
  NiriSession s;
  auto tool = tools::make_bring_to_front_tool(nullptr);
  struct Case {
    Json args;
    bool ok;
    const char* text;
    std::vector<std::uint64_t> focus_requests;
  };
  const std::vector<Case> cases = {
      {Json{{"pid", 400}, {"window_id", 9}}, false, "niri window 9 belongs to pid 401, not pid 400", {}},
      {Json{{"pid", 400}, {"window_id", 99}}, false, "niri window 99 no longer exists", {}},
      {Json{{"pid", 400}, {"window_id", 7}}, true, "Brought Wayland window 7 to front.", {7}},
      {Json{{"pid", 401}}, true, "Brought Wayland window 9 to front.", {7, 9}},
  };
  for (const auto& c : cases) {
    auto r = call_tool(*tool, c.args);
    EXPECT_EQ(r.error(), !c.ok) << c.args.dump();
    EXPECT_NE(result_text(r).find(c.text), std::string::npos) << result_text(r);
    std::lock_guard lock(s.niri.mutex);
    EXPECT_EQ(s.niri.focus_requests, c.focus_requests) << c.args.dump();
  }
  std::lock_guard lock(s.niri.mutex);
  EXPECT_EQ(s.niri.focused, 9u);  // no focus is given back
}

}  // namespace
}  // namespace kiv::platform::test
