// On compositors that cannot run here (niri, Hyprland with the input
// plug-in's lanes), against stand-ins of their IPC: a window the compositor
// lists for another process, named with this process's pid, is refused by
// every acting tool before the compositor is asked to focus it and before
// the lane hears of it, with the owner mismatch naming both pids; a window
// the compositor lists with no process is refused as unprovable; the right
// pair goes on to the compositor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "drag/drag_tools.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane_stand_in.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using Maker = std::function<std::shared_ptr<core::DriverTool>(const std::shared_ptr<core::PlatformToolContext>&)>;

struct ToolCase {
  const char* tool;
  Maker make;
  Json args;
  const char* omit_hint;
};

std::vector<ToolCase> acting_tools() {
  const Json point{{"x", 40}, {"y", 30}, {"_native_window_pixels", true}};
  return {
      {"click", tools::make_click_tool, point, ""},
      {"right_click", tools::make_right_click_tool, point, ""},
      {"double_click", tools::make_double_click_tool, point, ""},
      {"scroll", tools::make_scroll_tool,
       Json{{"x", 40}, {"y", 30}, {"direction", "down"}, {"amount", 1}, {"_native_window_pixels", true}},
       ", or omit window_id to scroll the pid's own window"},
      {"drag", drag::make_drag_tool,
       Json{{"from_x", 10}, {"from_y", 10}, {"to_x", 60}, {"to_y", 40}, {"duration_ms", 50}, {"steps", 2},
            {"_native_window_pixels", true}},
       ""},
      {"mouse_button_down", drag::make_mouse_button_down_tool, point, ""},
      {"press_key", keyboard::make_press_key_tool, Json{{"key", "a"}}, ""},
      {"hotkey", keyboard::make_hotkey_tool, Json{{"keys", Json::array({"ctrl", "a"})}}, ""},
      {"type_text", keyboard::make_type_text_tool, Json{{"text", "abc"}}, ""},
  };
}

// The call of `c` naming `window` with `pid` in `mode`.
core::ToolResult call_case(const ToolCase& c, std::uint32_t pid, std::uint64_t window, const char* mode) {
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("window-owner-stand-in");
  Json args = c.args;
  args["pid"] = pid;
  args["window_id"] = window;
  args["delivery_mode"] = mode;
  args["session"] = "owner-stand-in";
  args["_public_session_label"] = "owner-stand-in";
  args["_transport_session_id"] = "conn:owner";
  return call_tool(*c.make(context), args);
}

void expect_mismatch(const core::ToolResult& r, const ToolCase& c, std::uint32_t pid, std::uint64_t window,
                     std::optional<std::uint32_t> owner, const std::string& unprovable = {}) {
  const std::string whose = owner ? "belongs to pid " + std::to_string(*owner) + ", not pid " + std::to_string(pid)
                                  : "has no provable owner (" + unprovable + ")";
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), std::string(c.tool) + ": window_id " + std::to_string(window) + " " + whose +
                                "; no input was sent. Pass the pid that owns the window (list_windows gives both)" +
                                c.omit_hint + ".");
  const Json refused{{"code", "window_owner_pid_mismatch"}, {"effect", "refused"}, {"pid", pid},
                     {"window_id", window},                 {"owner_pid", owner ? Json(*owner) : Json(nullptr)}};
  EXPECT_EQ(structured(r).dump(), refused.dump());
}

bool is_mismatch(const core::ToolResult& r) {
  return structured(r).is_object() && structured(r).value("code", "") == "window_owner_pid_mismatch";
}

// niri's IPC: window 5 (pid 500) holds the focus, window 7 is this
// process's, window 9 names no process. FocusWindow is obeyed and recorded.
struct NiriStandIn {
  std::mutex mutex;
  std::uint64_t focused = 5;
  std::vector<std::string> actions;

  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    const auto self = static_cast<int>(::getpid());
    const Json placed = {{"window_size", {640, 480}}, {"tile_pos_in_workspace_view", {0, 0}}};
    auto window = [&](std::uint64_t id, Json pid) {
      return Json{{"id", id}, {"pid", pid}, {"workspace_id", 1}, {"is_focused", focused == id}, {"layout", placed}};
    };
    const Json windows = Json::array({window(5, 500), window(7, self), window(9, nullptr)});
    Json ok;
    if (request == "\"Windows\"") {
      ok = {{"Windows", windows}};
    } else if (request == "\"FocusedWindow\"") {
      Json current = nullptr;
      for (const auto& w : windows)
        if (w["id"] == focused) current = w;
      ok = {{"FocusedWindow", current}};
    } else if (request == "\"Workspaces\"") {
      ok = {{"Workspaces", Json::array({{{"id", 1},
                                         {"idx", 1},
                                         {"output", "HDMI-1"},
                                         {"is_active", true},
                                         {"is_focused", true},
                                         {"active_window_id", focused}}})}};
    } else if (request == "\"Outputs\"") {
      ok = {{"Outputs", Json::parse(R"({"HDMI-1":{"logical":{"x":0,"y":0,"width":1280,"height":800}}})")}};
    } else if (request == "\"OverviewState\"") {
      ok = {{"OverviewState", {{"is_open", false}}}};
    } else {
      auto body = Json::parse(request, nullptr, false);
      if (body.is_object() && body.contains("Action")) {
        actions.push_back(request);
        if (body["Action"].contains("FocusWindow")) focused = body["Action"]["FocusWindow"]["id"].get<std::uint64_t>();
        return "{\"Ok\":\"Handled\"}\n";
      }
      return "{\"Err\":\"unknown request\"}\n";
    }
    return Json{{"Ok", ok}}.dump() + "\n";
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    auto out = actions;
    actions.clear();
    return out;
  }
};

TEST(WindowOwnerStandIn, NiriWindowsOfAnotherPidOrNoPidAreRefusedBeforeTheFocusMoves) {
  WaylandSessionScope scope;
  NiriStandIn niri;
  SocketServer server(scope.dir() + "/niri.sock", [&](const std::string& r) { return niri.answer(r); }, true);
  ::setenv("NIRI_SOCKET", server.path().c_str(), 1);
  session::detect_wayland_session();
  compositor::reset_niri_connection_memory_for_tests();
  ASSERT_TRUE(compositor::wayland_native_input_active());
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& c : acting_tools()) {
    SCOPED_TRACE(c.tool);
    expect_mismatch(call_case(c, self, 5, "foreground"), c, self, 5, 500u);
    expect_mismatch(call_case(c, self, 9, "foreground"), c, self, 9, std::nullopt, "niri names no process for it");
    EXPECT_EQ(niri.taken(), std::vector<std::string>{});
    // The right pair passes the check: niri is asked to focus the window
    // (the held press first needs its virtual pointer, which the stand-in
    // display does not offer).
    auto right = call_case(c, self, 7, "foreground");
    EXPECT_FALSE(is_mismatch(right)) << result_text(right);
    const auto asked = niri.taken();
    if (std::string(c.tool) != "mouse_button_down")
      EXPECT_FALSE(asked.empty() || asked.front() != R"({"Action":{"FocusWindow":{"id":7}}})") << result_text(right);
  }
  compositor::reset_niri_connection_memory_for_tests();
}

std::string hyprland_clients(std::uint32_t self) {
  auto client = [](const char* address, std::int64_t pid) {
    return Json{{"address", address}, {"pid", pid},        {"title", "t"},     {"class", "c"},
                {"at", {0, 0}},       {"size", {800, 600}}, {"xwayland", false}};
  };
  return Json::array({client("0x5a1", 4242), client("0x5a2", self)}).dump();
}

TEST(WindowOwnerStandIn, HyprlandWindowsOfAnotherPidNeverReachTheLane) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", foreground ? nullptr : "1");
    WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "ownersig"}});
    const std::string clients = hyprland_clients(self);
    SocketServer ipc(
        scope.dir() + "/hypr/ownersig/.socket.sock",
        [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
    LaneStandIn lanes(scope.dir() + "/hypr/ownersig", !foreground);
    // An admitted session: only the window's owner stands between the call and the lane.
    auto started = core::start_session_call(*core::process_session_registry(),
                                            Json{{"session", "owner-stand-in"},
                                                 {"_public_session_label", "owner-stand-in"},
                                                 {"_transport_session_id", "conn:owner"}});
    ASSERT_FALSE(started.error()) << result_text(started);
    auto cases = acting_tools();
    cases.push_back({"move_cursor", drag::make_move_cursor_tool, Json{{"x", 40}, {"y", 30}, {"_native_window_pixels", true}},
                     ""});
    for (const auto& c : cases) {
      // The hover of move_cursor goes out in the background only.
      if (foreground && std::string(c.tool) == "move_cursor") continue;
      SCOPED_TRACE(c.tool);
      // In the foreground the click tool makes right and double clicks on
      // Hyprland, and answers as itself.
      ToolCase said = c;
      if (foreground && (std::string(c.tool) == "right_click" || std::string(c.tool) == "double_click"))
        said.tool = "click";
      expect_mismatch(call_case(c, self, 0x5a1, foreground ? "foreground" : "background"), said, self, 0x5a1,
                      4242u);
      EXPECT_EQ(lanes.requests(), std::vector<std::string>{});
    }
    // The right pair reaches the lane, which is asked to attest the window.
    auto right = call_case(acting_tools().front(), self, 0x5a2, foreground ? "foreground" : "background");
    EXPECT_FALSE(is_mismatch(right)) << result_text(right);
    EXPECT_EQ(lanes.count(foreground ? "FOREGROUND_TARGET " : "TARGET "), 1) << result_text(right);
    lanes.hang_up_all();
  }
}

}  // namespace
}  // namespace kiv::platform::test
