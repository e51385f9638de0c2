// The drag tool on native Wayland under the driver's own compositor, against
// a stand-in of its inject socket on the X11 test desktop: background drags
// go through the socket in the window's own pixels (screenshot, zoom and
// desktop frames converted first), the release follows a refused line, and
// without the socket only foreground delivery is offered. Also the WebKitGTK
// refusal of a background drag on X11 without a focus-free pointer, and the
// selector that parallel drags use for a window the session cannot name.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/process_tree.hpp"
#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "process_probe_support.hpp"
#include "session/wayland_identity.hpp"
#include "tool_test_support.hpp"
#include "tools/tool_frame.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

class InjectStandIn {
 public:
  explicit InjectStandIn(const WaylandSessionScope& scope)
      : server_(scope.dir() + "/inject.sock",
                [this](const std::string& line) -> std::string {
                  if (line == "kiv-inject v1") return "kiv-inject v1\n";
                  std::lock_guard lock(mutex_);
                  if (!refuse_.empty() && line == refuse_) return "err no such seat\n";
                  return "ok\n";
                },
                true) {}
  const std::string& path() const { return server_.path(); }
  void refuse(std::string line) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(line);
  }
  std::size_t mark() { return server_.requests().size(); }
  std::vector<std::string> sent_since(std::size_t mark) {
    auto all = server_.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(mark), all.end());
    std::erase(sent, std::string("kiv-inject v1"));
    return sent;
  }

 private:
  std::mutex mutex_;
  std::string refuse_;
  SocketServer server_;
};

TEST(CompositorDrag, BackgroundDragsGoThroughTheInjectSocketInTheWindowsOwnPixels) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  const std::uint64_t fixture = desk.fixture_xid();
  auto origin = x11::x11_window_position(fixture);
  ASSERT_TRUE(origin);
  WaylandSessionScope scope;
  InjectStandIn inject(scope);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());

  // Window 79's screenshot was taken at half size; a zoom into it has its
  // origin at (100, 50) and half a pixel per zoom pixel.
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("compositor-drag");
  core::ScreenshotInput shot;
  shot.captured = true;
  shot.pixel_scale = 2;
  shot.width = 400;
  shot.height = 300;
  ASSERT_TRUE(context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), 79,
                                                 std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                 true));
  auto frame = context->snapshots->resolve_window_pixel_frame(static_cast<std::int32_t>(pid), 79, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<core::WindowPixelFrame>(frame));
  const auto& f = std::get<core::WindowPixelFrame>(frame);
  ASSERT_TRUE(context->snapshots->record_zoom_context(
      static_cast<std::int32_t>(pid),
      core::SessionWindowFrame{static_cast<std::int32_t>(pid), 79, f.frame_id, f.pixel_scale, f.snapshot_key},
      std::nullopt, 100, 50, 0.5));
  auto tool = drag::make_drag_tool(context);
  const std::string who = "root:" + std::to_string(pid);
  auto m = [&](const char* at) { return "m " + who + " 0 " + at; };

  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> lines;
    std::string text;
    // The end point in the compositor's pointer space: window 79 is one the
    // session does not list, so its points stay as they are.
    std::optional<pointer::ScreenPoint> cursor_end;
  } cases[] = {
      {"screenshot pixels",
       {{"window_id", 79}, {"from_x", 10}, {"from_y", 12}, {"to_x", 30}, {"to_y", 12}},
       {m("20.0 24.0"), "b " + who + " 0 272 1", m("40.0 24.0"), m("60.0 24.0"), "b " + who + " 0 272 0"},
       "(left) to pid " + std::to_string(pid) + " from (20, 24) \u2192 (60, 24) in 0ms / 2 steps.",
       pointer::ScreenPoint{60, 24}},
      {"zoom pixels",
       {{"window_id", 79}, {"from_x", 10}, {"from_y", 12}, {"to_x", 30}, {"to_y", 12}, {"from_zoom", true},
        {"button", "right"}, {"delivery_mode", "background"}},
       {m("105.0 56.0"), "b " + who + " 0 273 1", m("110.0 56.0"), m("115.0 56.0"), "b " + who + " 0 273 0"},
       "(right) to pid " + std::to_string(pid) + " from (105, 56) \u2192 (115, 56) in 0ms / 2 steps.",
       pointer::ScreenPoint{115, 56}},
      {"desktop pixels",
       {{"window_id", fixture}, {"from_x", origin->x + 7}, {"from_y", origin->y + 9}, {"to_x", origin->x + 27},
        {"to_y", origin->y + 9}, {"coordinate_frame", "desktop"}, {"button", "primary"}},
       {m("7.0 9.0"), "b " + who + " 0 272 1", m("17.0 9.0"), m("27.0 9.0"), "b " + who + " 0 272 0"},
       "(primary) to pid " + std::to_string(pid) + " from (7, 9) \u2192 (27, 9) in 0ms / 2 steps.",
       std::nullopt},
  };
  for (auto& c : cases) {
    c.args["pid"] = pid;
    c.args["duration_ms"] = 0;
    c.args["steps"] = 2;
    c.args["session"] = "cdrag";
    CursorRecorder cursor("cdrag");
    const auto mark = inject.mark();
    auto r = call_tool(*tool, c.args);
    ASSERT_FALSE(r.error()) << c.name << ": " << result_text(r);
    EXPECT_EQ(result_text(r), "\u2705 Posted drag " + c.text) << c.name;
    EXPECT_FALSE(r.structured) << c.name;
    EXPECT_EQ(inject.sent_since(mark), c.lines) << c.name;
    // The agent cursor was pointed at the window and ends where the drag did.
    auto rows = cursor.rows();
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows.front(), "window " + std::to_string(c.args["window_id"].get<std::uint64_t>())) << c.name;
    if (c.cursor_end) EXPECT_EQ(pointer::agent_cursor_entry("cdrag")->position, c.cursor_end) << c.name;
  }

  // A motion the compositor refuses ends the drag, and the release still
  // goes out.
  inject.refuse(m("40.0 24.0"));
  const auto mark = inject.mark();
  auto r = call_tool(*tool, cases[0].args);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "kiv-compositor rejected the command: no such seat");
  EXPECT_EQ(inject.sent_since(mark), (std::vector<std::string>{m("20.0 24.0"), "b " + who + " 0 272 1",
                                                               m("40.0 24.0"), "b " + who + " 0 272 0"}));
  inject.refuse("");

  // Without the socket a drag that is not foreground is refused before its
  // frame or points are read; nothing is sent. The fixture is a GTK
  // application, which drops synthetic pointer input: that is the reason
  // given; another application gets the missing focus-free backend.
  ScopedEnv no_socket("KIV_INJECT_SOCKET", "");
  for (const char* mode : {"background", "unspecified"}) {
    Json args{{"pid", pid}, {"window_id", 79}, {"from_y", 12}, {"to_x", 30}, {"to_y", 12}};
    if (std::string(mode) != "unspecified") args["delivery_mode"] = mode;
    const auto before = inject.mark();
    r = call_tool(*tool, args);
    EXPECT_TRUE(r.error()) << mode;
    EXPECT_EQ(structured(r)["code"], "background_unavailable") << mode << ": " << result_text(r);
    EXPECT_NE(result_text(r).find("reads pointer and wheel input only from real input devices"), std::string::npos)
        << mode << ": " << result_text(r);
    EXPECT_TRUE(inject.sent_since(before).empty()) << mode;
    args["pid"] = ::getpid();
    r = call_tool(*tool, args);
    EXPECT_NE(result_text(r).find("no focus-free input backend"), std::string::npos) << mode << ": " << result_text(r);
    EXPECT_TRUE(inject.sent_since(before).empty()) << mode;
  }
}

// On Hyprland without its input plug-in a foreground window drag has no
// route (only the plug-in carries foreground input there) and a background
// one needs the driver's compositor: each is refused before any input.
TEST(DragRefusals, HyprlandWithoutItsInputPlugin) {
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "sig"}});
  ASSERT_TRUE(session::cached_wayland_session().hyprland());
  auto tool = drag::make_drag_tool(nullptr);
  const std::string unsupported = "foreground_unavailable (unsupported_operation): ";
  struct Case {
    Json extra;
    std::string text;
  } cases[] = {
      {{{"delivery_mode", "foreground"}}, unsupported + "production Hyprland input plugin is unavailable"},
      {{{"delivery_mode", "foreground"}, {"button", "right"}},
       unsupported + "foreground drag supports only an unmodified left button"},
      {{{"delivery_mode", "foreground"}, {"modifier", Json::array()}},
       unsupported + "foreground drag supports only an unmodified left button"},
      {{{"delivery_mode", "background"}}, "Background delivery is not available: the requested target has no "
                                          "focus-free input backend"},
  };
  for (const auto& c : cases) {
    Json args{{"pid", ::getpid()}, {"window_id", 7},  {"from_x", 1},
              {"from_y", 1},       {"to_x", 5},       {"to_y", 5}, {"_native_window_pixels", true}};
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) args[it.key()] = it.value();
    auto r = call_tool(*tool, args);
    EXPECT_TRUE(r.error()) << args.dump();
    EXPECT_EQ(result_text(r).rfind(c.text, 0), 0u) << args.dump() << " -> " << result_text(r);
  }
}

// A WebKitGTK application drops synthetic pointer events; where no
// focus-free pointer of the agent's own reaches the X server (KDE Plasma on
// X11 here), its background drag is refused with its own reason. Foreground
// delivery and other applications go on to the window's frame (here: no
// screenshot of the window).
TEST(DragRefusals, WebKitGtkTargetsWithoutAFocusFreePointer) {
  ASSERT_TRUE(x11_fixture_desktop());
  ScopedEnv type("XDG_SESSION_TYPE", "x11");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  ShellChild webkit("(exec -a /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess sleep 60) & wait");
  ShellChild plain("sleep 60 & wait");
  ASSERT_TRUE(eventually([&] {
    auto children = actions::read_process_children();
    return children && children->count(static_cast<std::uint32_t>(plain.pid())) > 0 &&
           actions::has_webkit_helper_process(static_cast<std::uint32_t>(webkit.pid()));
  }));
  auto tool = drag::make_drag_tool(nullptr);
  struct Case {
    const char* name;
    int pid;
    const char* mode;
    bool refused;
  } cases[] = {
      {"webkit, background", webkit.pid(), "background", true},
      {"webkit, unspecified", webkit.pid(), nullptr, true},
      {"webkit, foreground", webkit.pid(), "foreground", false},
      {"plain, background", plain.pid(), "background", false},
  };
  for (const auto& c : cases) {
    Json args{{"pid", c.pid}, {"window_id", 4242}, {"from_x", 1}, {"from_y", 1}, {"to_x", 5}, {"to_y", 5}};
    if (c.mode) args["delivery_mode"] = c.mode;
    auto r = call_tool(*tool, args);
    EXPECT_TRUE(r.error()) << c.name;
    if (c.refused) {
      EXPECT_EQ(structured(r)["code"], "background_unavailable") << c.name << ": " << result_text(r);
      EXPECT_NE(result_text(r).find("WebKitGTK rejects synthetic XSendEvent input"), std::string::npos)
          << c.name << ": " << result_text(r);
    } else {
      EXPECT_EQ(result_text(r).rfind("screenshot_context_missing", 0), 0u) << c.name << ": " << result_text(r);
    }
  }
}

// Parallel drags through the driver's compositor name a window the session
// lists without a process by the identity a listing registered for it: the
// one process whose windows carry its title, else its application id.
TEST(CompositorDrag, ParallelDragSelectorsFromRegisteredIdentities) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const std::uint64_t fixture = desk.fixture_xid();
  std::string title;
  for (const auto& w : tools::list_session_windows(std::nullopt))
    if (w.window_id == fixture) title = w.title;
  ASSERT_FALSE(title.empty());
  WaylandSessionScope scope;
  InjectStandIn inject(scope);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  ScopedEnv plain("KIV_DRIVER_RS_ENABLE_WAYLAND", nullptr);
  session::detect_wayland_session();
  // Ids no other test uses: the registry lives as long as the process.
  const std::uint64_t by_title = 0x6ffffe10, by_app = 0x6ffffe11, unnamed = 0x6ffffe12;
  session::register_wayland_identity(by_title, {title, "org.example.Other"});
  session::register_wayland_identity(by_app, {"No window has this title", "org.example.Drawing"});
  session::register_wayland_identity(unnamed, {"", ""});
  auto tool = drag::make_parallel_mouse_drag_tool(nullptr);
  auto drags = [](std::uint64_t a, std::uint64_t b) {
    return Json{{"drags", Json::array({Json{{"window_id", a}, {"from_x", 0}, {"from_y", 0}, {"to_x", 4}, {"to_y", 0},
                                            {"steps", 1}},
                                       Json{{"window_id", b}, {"from_x", 0}, {"from_y", 0}, {"to_x", 0}, {"to_y", 4},
                                            {"steps", 1}}})}};
  };
  const std::string app = "pid:" + std::to_string(desk.fixture_pid());
  auto mark = inject.mark();
  auto r = call_tool(*tool, drags(by_title, by_app));
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(inject.sent_since(mark),
            (std::vector<std::string>{"m " + app + " 0 0.0 0.0", "b " + app + " 0 272 1",
                                      "m org.example.Drawing 1 0.0 0.0", "b org.example.Drawing 1 272 1",
                                      "m " + app + " 0 4.0 0.0", "m org.example.Drawing 1 0.0 4.0",
                                      "b " + app + " 0 272 0", "b org.example.Drawing 1 272 0"}));
  mark = inject.mark();
  r = call_tool(*tool, drags(by_title, unnamed));
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "no known kiv-compositor app_id for window " + std::to_string(unnamed) +
                                "; call list_windows first so its Wayland identity is registered");
  EXPECT_TRUE(inject.sent_since(mark).empty());
}

}  // namespace
}  // namespace kiv::platform::test
