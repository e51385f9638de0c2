// The window of a process that get_window_state and the core's lookups
// choose on compositors that keep a focus history (Hyprland, niri; neither
// runs here): the stand-ins of their IPC sockets answer canned lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "tool_test_support.hpp"
#include "tools/desktop_tools.hpp"
#include "tools/linux_tools.hpp"
#include "tools/window_state.hpp"

namespace kiv::platform::test {
namespace {

using Json = nlohmann::json;

TEST(FocusHistoryWindow, HyprlandTakesTheMappedClientFocusedLast) {
  auto client = [](const char* address, int pid, bool mapped, std::optional<int> focus) {
    Json c = {{"address", address}, {"pid", pid},      {"title", "t"},       {"class", "app"},
              {"at", {0, 0}},       {"size", {10, 10}}, {"mapped", mapped},   {"hidden", false}};
    if (focus) c["focusHistoryID"] = *focus;
    return c;
  };
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"most recent mapped wins over larger numbers and an unmapped newer one",
       Json::array({client("0xa1", 100, true, 3), client("0xa2", 100, true, 1), client("0xa3", 100, false, 0),
                    client("0xb1", 101, true, 0)})
           .dump(),
       0xa2},
      {"equal numbers: the first listed",
       Json::array({client("0xa1", 100, true, 2), client("0xa2", 100, true, 2)}).dump(), 0xa1},
      {"never-focused and unnumbered clients do not count",
       Json::array({client("0xa1", 100, true, -1), client("0xa2", 100, true, std::nullopt)}).dump(), std::nullopt},
      {"another process's client is never chosen", Json::array({client("0xb1", 101, true, 0)}).dump(), std::nullopt},
      {"an unreadable list", "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "focushistory"}});
    SocketServer ipc(scope.dir() + "/hypr/focushistory/.socket.sock",
                     [&](const std::string& r) { return r == "j/clients" ? c.reply : std::string("unknown"); }, false);
    EXPECT_EQ(tools::preferred_window_for_pid(100), c.want) << c.what;
  }
}

TEST(FocusHistoryWindow, NiriTakesTheShownWindowFocusedLast) {
  // Windows of pid 400 unless said; workspaces 1 and 3 are active (on two
  // outputs), 2 is not.
  auto window = [](std::uint64_t id, int workspace, std::optional<std::int64_t> secs, int pid = 400) {
    Json w = {{"id", id}, {"title", "W"}, {"app_id", "app"}, {"pid", pid}, {"workspace_id", workspace}};
    if (secs) w["focus_timestamp"] = {{"secs", *secs}, {"nanos", 5}};
    return w;
  };
  auto workspace = [](int id, bool active, std::uint64_t active_window) {
    return Json{{"id", id}, {"idx", id}, {"output", "O"}, {"is_active", active}, {"active_window_id", active_window}};
  };
  const Json workspaces = Json::array({workspace(1, true, 7), workspace(2, false, 8), workspace(3, true, 10)});
  struct Case {
    const char* what;
    Json windows;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"the shown window focused last; a newer one on an inactive workspace is not shown",
       Json::array({window(7, 1, 100), window(8, 2, 300), window(10, 3, 200)}), 10},
      {"another process's newer window does not count",
       Json::array({window(7, 1, 200), window(10, 3, 100, 401)}), 7},
      {"a window without a focus time ranks lowest", Json::array({window(7, 1, std::nullopt), window(10, 3, 1)}), 10},
      {"equal ranks: the later one", Json::array({window(7, 1, std::nullopt), window(10, 3, std::nullopt)}), 10},
      {"no shown window of the process", Json::array({window(8, 2, 300)}), std::nullopt},
  };
  for (const auto& c : cases) {
    WaylandSessionScope scope;
    SocketServer ipc(
        scope.dir() + "/niri.sock",
        [&](const std::string& r) {
          if (r == "\"Windows\"") return Json{{"Ok", {{"Windows", c.windows}}}}.dump() + "\n";
          if (r == "\"Workspaces\"") return Json{{"Ok", {{"Workspaces", workspaces}}}}.dump() + "\n";
          return std::string("{\"Err\":\"unknown request\"}\n");
        },
        true);
    ::setenv("NIRI_SOCKET", ipc.path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
    EXPECT_EQ(tools::preferred_window_for_pid(400), c.want) << c.what;
    compositor::reset_niri_connection_memory_for_tests();
  }
}

// The process's window under a point: the top-left corner is in, the right
// and bottom edges are not; on Hyprland only while its monitors can be read.
TEST(FocusHistoryWindow, WindowUnderAPointNeedsTheCompositorsLayout) {
  const std::string clients =
      Json::array({{{"address", "0xa1"}, {"pid", 100}, {"title", "t"}, {"class", "app"}, {"at", {10, 20}},
                    {"size", {50, 40}}, {"mapped", true}, {"hidden", false}}})
          .dump();
  const std::string monitors =
      R"([{"name":"DP-1","x":0,"y":0,"width":1920,"height":1080,"scale":1.0,"transform":0,"disabled":false,)"
      R"("dpmsStatus":true,"mirrorOf":"none"}])";
  struct Case {
    const char* what;
    bool monitors;
    double x, y;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"top-left corner", true, 10, 20, 0xa1},
      {"inside", true, 59.5, 59.5, 0xa1},
      {"right edge", true, 60, 30, std::nullopt},
      {"bottom edge", true, 30, 60, std::nullopt},
      {"unreadable monitors", false, 30, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "atpoint"}});
    SocketServer ipc(scope.dir() + "/hypr/atpoint/.socket.sock",
                     [&](const std::string& r) {
                       if (r == "j/clients") return clients;
                       if (r == "j/monitors" && c.monitors) return monitors;
                       return std::string("unknown request");
                     },
                     false);
    EXPECT_EQ(tools::window_of_pid_at_point(100, c.x, c.y), c.want) << c.what;
  }
}

// Both listings remember where each process's window is on a native Wayland
// session (the accessibility layer reads it back); an origin of (0, 0) says
// nothing and is not stored.
TEST(FocusHistoryWindow, ListingsRememberWindowOriginsOnNativeWayland) {
  const int self = ::getpid(), parent = ::getppid();
  auto client = [](const char* address, int pid, int x, int y) {
    return Json{{"address", address}, {"pid", pid},       {"title", "t"}, {"class", "app"},
                {"at", {x, y}},       {"size", {50, 40}}, {"mapped", true}};
  };
  struct Case {
    const char* tool;
    std::pair<int, int> at;
  } cases[] = {{"list_windows", {11, 22}}, {"get_accessibility_tree", {33, 44}}};
  for (const auto& c : cases) {
    WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "origins"}});
    const std::string reply =
        Json::array({client("0xa1", self, c.at.first, c.at.second), client("0xa2", parent, 0, 0)}).dump();
    SocketServer ipc(scope.dir() + "/hypr/origins/.socket.sock",
                     [&](const std::string& r) { return r == "j/clients" ? reply : std::string("unknown"); }, false);
    auto tool = std::string(c.tool) == "list_windows" ? tools::make_list_windows_tool(nullptr)
                                                      : tools::make_get_accessibility_tree_tool(nullptr);
    const auto result = call_tool(*tool, Json::object());
    EXPECT_NE(result_text(result).find("window_id=161"), std::string::npos) << c.tool << ": " << result_text(result);
    EXPECT_EQ(tools::cached_window_origin(static_cast<std::uint32_t>(self)), c.at) << c.tool;
    EXPECT_EQ(tools::cached_window_origin(static_cast<std::uint32_t>(parent)), std::nullopt) << c.tool;
  }
}

}  // namespace
}  // namespace kiv::platform::test
