// Session window facts on compositors that cannot run here (Hyprland, niri,
// the driver's own compositor), against stand-ins of their IPC; and the
// reading rules of the compositors' replies.
#include <sys/wait.h>
#include <unistd.h>

#include "atspi/native/frame_correlation.hpp"
#include "atspi/native/frame_origin.hpp"
#include "atspi/native/session_facts.hpp"
#include "atspi/native/window_list.hpp"
#include "compositor/inject_socket.hpp"
#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "compositor/window_rect.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "session/action_deadline.hpp"

namespace kiv::platform::test {
namespace {

using compositor::SwayWindow;

std::string hyprland_client(std::uint64_t address, std::int32_t pid, const std::string& title, const std::string& xwayland,
                            std::int32_t x = 10, std::int32_t y = 20) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  std::string json = "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) + ",\"title\":\"" +
                     title + "\",\"class\":\"app\",\"at\":[" + std::to_string(x) + "," + std::to_string(y) +
                     "],\"size\":[800,600]";
  if (!xwayland.empty()) json += ",\"xwayland\":" + xwayland;
  return json + "}";
}

// A Hyprland session whose IPC answers "j/clients" with `clients`.
struct HyprlandSession {
  explicit HyprlandSession(const std::string& clients)
      : scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "testsig"}}),
        ipc(scope.dir() + "/hypr/testsig/.socket.sock",
            [clients](const std::string& request) { return request == "j/clients" ? clients : std::string("unknown"); },
            false) {}
  WaylandSessionScope scope;
  SocketServer ipc;
};

TEST(Hyprland, NativeClientNeedsTheRightPidAndANativeSurface) {
  HyprlandSession s("[" + hyprland_client(0xa1, 100, "Editor", "false") + "," +
                    hyprland_client(0xa2, 100, "Xwayland window", "true") + "," +
                    hyprland_client(0xa3, 100, "Unknown kind", "") + "]");
  struct Case {
    std::int32_t pid;
    std::uint64_t window;
    bool native;
  };
  for (const Case& c : {Case{100, 0xa1, true}, Case{101, 0xa1, false}, Case{100, 0xa2, false}, Case{100, 0xa3, false},
                        Case{100, 0xff, false}, Case{100, 0, false}}) {
    EXPECT_EQ(atspi::is_native_wayland_client(c.pid, c.window), c.native) << c.pid << " " << c.window;
  }
  EXPECT_EQ(s.ipc.requests().front(), "j/clients");
}

TEST(Hyprland, ClientForWindowRefusesTitlesThatRepeat) {
  HyprlandSession s("[" + hyprland_client(0xb1, 200, "Same", "false") + "," +
                    hyprland_client(0xb2, 200, "Same", "false") + "," +
                    hyprland_client(0xb3, 200, "Unique", "false") + "]");
  EXPECT_FALSE(atspi::hyprland_client_for_window(0xb1, 200).has_value());
  auto unique = atspi::hyprland_client_for_window(0xb3, 200);
  ASSERT_TRUE(unique.has_value());
  auto size = atspi::hyprland_client_size(unique);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 800);
  EXPECT_EQ(size->height, 600);
  EXPECT_FALSE(atspi::hyprland_client_for_window(0xb3, 201).has_value());
}

TEST(Hyprland, FrameOriginIsTheClientsPosition) {
  HyprlandSession s("[" + hyprland_client(0xc1, 300, "Main", "false", 111, 222) + "," +
                    hyprland_client(0xc2, 301, "Other", "false", 5, 6) + "]");
  EXPECT_EQ(atspi::window_frame_origin(300, 0xc1, std::nullopt), atspi::Origin(111, 222));
  // A window id of another process's client gives nothing.
  EXPECT_EQ(atspi::window_frame_origin(300, 0xc2, std::nullopt), std::nullopt);
  // Without a window id, the process's only client.
  EXPECT_EQ(atspi::window_frame_origin(300, 0, std::nullopt), atspi::Origin(111, 222));
}

TEST(Hyprland, CorrelatesTheFixtureFramesByTitle) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  ASSERT_TRUE(desk.fixture_command("open Notes"));
  auto app = application_of(pid);
  struct Close {
    ~Close() { EXPECT_TRUE(kiv::testing::shared_desktop().fixture_command("close Notes")); }
  } close_notes;
  ASSERT_TRUE(app && app->children);
  ASSERT_EQ(app->children->size(), 2u);
  HyprlandSession s("[" + hyprland_client(0xd1, static_cast<std::int32_t>(pid), "Kiv Fixture", "false") + "," +
                    hyprland_client(0xd2, static_cast<std::int32_t>(pid), "Notes", "false") + "]");
  EXPECT_EQ(atspi::correlate_window_frame(connection(), pid, 0xd2, *app->children), 1u);
  EXPECT_EQ(atspi::correlate_window_frame(connection(), pid, 0xd1, *app->children), 0u);
  EXPECT_EQ(atspi::correlate_window_frame(connection(), pid, 0xd9, *app->children), std::nullopt);
}

// niri answers one JSON line per request.
std::string niri_reply(const std::string& key, std::string value) {
  std::erase(value, '\n');
  return "{\"Ok\":{\"" + key + "\":" + value + "}}\n";
}

// A niri session: Windows, Workspaces and Outputs requests get canned replies.
struct NiriSession {
  NiriSession(const std::string& windows, const std::string& workspaces, const std::string& outputs)
      : scope(),
        ipc(
            scope.dir() + "/niri.sock",
            [=](const std::string& request) {
              if (request == "\"Windows\"") return niri_reply("Windows", windows);
              if (request == "\"Workspaces\"") return niri_reply("Workspaces", workspaces);
              if (request == "\"Outputs\"") return niri_reply("Outputs", outputs);
              return std::string("{\"Err\":\"unknown\"}\n");
            },
            true) {
    ::setenv("NIRI_SOCKET", ipc.path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  ~NiriSession() { compositor::reset_niri_connection_memory_for_tests(); }
  WaylandSessionScope scope;
  SocketServer ipc;
};

const char* kNiriWorkspaces = R"([{"id":1,"output":"HDMI-1","is_active":true},{"id":2,"output":"HDMI-1","is_active":false}])";
const char* kNiriOutputs = R"({"HDMI-1":{"logical":{"x":1920,"y":0,"width":1280,"height":800}}})";

TEST(Niri, WindowsArePlacedOnTheirOutput) {
  const char* windows = R"([
    {"id":7,"title":"Shown","app_id":"a","pid":400,"workspace_id":1,
     "layout":{"window_size":[640,480],"tile_pos_in_workspace_view":[100,50],"window_offset_in_tile":[2,3]}},
    {"id":8,"title":"Hidden","app_id":"a","pid":400,"workspace_id":2,
     "layout":{"window_size":[640,480],"tile_pos_in_workspace_view":[0,0]}},
    {"id":9,"title":"Other","app_id":"b","pid":401,"workspace_id":1,
     "layout":{"window_size":[10,10],"tile_pos_in_workspace_view":[10.5,-10.5]}}])";
  NiriSession s(windows, kNiriWorkspaces, kNiriOutputs);
  EXPECT_TRUE(compositor::wayland_native_input_active());
  auto shown = compositor::niri_lookup_window(7);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->position, std::make_pair(2022, 53));
  auto hidden = compositor::niri_lookup_window(8);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->position.has_value());
  EXPECT_EQ(compositor::niri_lookup_window(9)->position, std::make_pair(1931, -11));
  EXPECT_FALSE(compositor::niri_lookup_window(10));
  // The niri facts of the accessibility layer.
  EXPECT_TRUE(atspi::is_native_wayland_client(400, 7));
  EXPECT_FALSE(atspi::is_native_wayland_client(400, 8));  // not on an output
  EXPECT_FALSE(atspi::is_native_wayland_client(401, 7));
  EXPECT_EQ(atspi::window_frame_origin(400, 7, std::nullopt), atspi::Origin(2022, 53));
  EXPECT_EQ(atspi::window_frame_origin(401, 0, std::nullopt), atspi::Origin(1931, -11));
  // Two windows of pid 400: no unique window.
  EXPECT_EQ(atspi::window_frame_origin(400, 0, std::nullopt), std::nullopt);
}

TEST(Niri, DuplicateIdsMakeTheListUnusable) {
  auto list = compositor::parse_niri_snapshot(R"([{"id":3,"title":"a"},{"id":3,"title":"b"}])", std::nullopt,
                                              std::nullopt);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "duplicate niri window id 3");
}

TEST(Niri, InputPathsNeedAnAnsweringSocket) {
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"NIRI_SOCKET", "/nonexistent/niri.sock"}});
  compositor::reset_niri_connection_memory_for_tests();
  EXPECT_FALSE(compositor::wayland_native_input_active());
  compositor::reset_niri_connection_memory_for_tests();
}

TEST(InjectSocket, GeometryRepliesAndTheHandshake) {
  struct Case {
    const char* reply;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"geometry 10 20 30 40", true, ""},
      {"geometry 10 20 30 40 800 600", true, ""},
      {"geometry -5 +7 0 0", true, ""},
      {"geometry 10 20 30 40 0 600", false, "kiv-compositor reported an empty window geometry"},
      {"geometry 1 2 3", false, "unexpected kiv-compositor geometry response: \"geometry 1 2 3\""},
      {"err no such window", false, "kiv-compositor geometry query failed: no such window"},
  };
  for (const auto& c : cases) {
    auto g = compositor::parse_geometry_reply(c.reply);
    EXPECT_EQ(static_cast<bool>(g), c.ok) << c.reply;
    if (!c.ok) {
      EXPECT_EQ(g.error().message(), c.error);
    }
  }
  auto g = compositor::parse_geometry_reply("geometry -5 +7 0 0\n");
  EXPECT_EQ(g->origin_x, -5);
  EXPECT_EQ(g->origin_y, 7);
  EXPECT_TRUE(compositor::check_inject_handshake(" kiv-inject v1 \n"));
  EXPECT_EQ(compositor::check_inject_handshake("err busy").error().message(),
            "kiv-compositor rejected the v1 handshake: busy");
  EXPECT_EQ(compositor::check_inject_handshake("hello").error().message(),
            "kiv-compositor protocol mismatch: expected \"kiv-inject v1\", got \"hello\"");
}

TEST(InjectSocket, TheDriversCompositorPlacesWindows) {
  WaylandSessionScope scope;
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (line == "g 500") return "geometry 30 40 31 41 640 480\n";
        return "err unknown\n";
      },
      true);
  ::setenv("KIV_INJECT_SOCKET", inject.path().c_str(), 1);
  session::detect_wayland_session();
  EXPECT_EQ(compositor::compositor_window_rect(500, 0, std::nullopt), std::make_pair(30, 40));
  EXPECT_EQ(atspi::window_frame_origin(500, 0, std::nullopt), atspi::Origin(30, 40));
  // The compositor vouches for a window only after a listing saw it.
  EXPECT_FALSE(atspi::is_native_wayland_client(500, 77));
  EXPECT_EQ(inject.requests(), (std::vector<std::string>{"kiv-inject v1", "g 500", "kiv-inject v1", "g 500"}));
}

TEST(InjectSocket, NativeListingsTakeTheCompositorsPosition) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto pid = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  WaylandSessionScope scope;
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [pid](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (line == "g " + std::to_string(pid)) return "geometry 300 400 301 401\n";
        return "err unknown\n";
      },
      true);
  ::setenv("KIV_INJECT_SOCKET", inject.path().c_str(), 1);
  session::detect_wayland_session();
  auto windows = atspi::atspi_list_windows(pid);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].x, 300);
  EXPECT_EQ(windows[0].y, 400);
  EXPECT_GT(windows[0].width, 0);  // the size still comes from the accessible extents
  EXPECT_FALSE(windows[0].z_index.has_value());  // no X11 list on native Wayland
}

TEST(InjectSocket, APeerOfAnotherProcessThanTheDisplayIsRefused) {
  WaylandSessionScope scope;
  std::string path = scope.dir() + "/inject.sock";
  pid_t child = ::fork();
  if (child == 0) {
    // Another process serves the inject socket than the Wayland display.
    SocketServer inject(path, [](const std::string&) { return std::string("kiv-inject v1\n"); }, true);
    ::pause();
    ::_exit(0);
  }
  for (int i = 0; i < 200 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(5000);
  ::setenv("KIV_INJECT_SOCKET", path.c_str(), 1);
  auto r = compositor::inject_socket_exchange({"g 1"});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "KIV_INJECT_SOCKET and WAYLAND_DISPLAY name different compositor processes");
}

TEST(Sway, TreeFlatteningAndLookups) {
  const char* tree = R"({"id":1,"name":"root","rect":{"x":0,"y":0,"width":1280,"height":800},"nodes":[
    {"id":2,"name":"HEADLESS-1","nodes":[
      {"id":10,"name":"Editor","app_id":"ed","pid":50,"focused":false,"visible":true,
       "rect":{"x":0,"y":0,"width":640,"height":800},"window_rect":{"x":0,"y":0,"width":640,"height":780},
       "deco_rect":{"x":0,"y":0,"width":0,"height":0}},
      {"id":11,"name":"Editor - notes","app_id":"ed","pid":50,"focused":true,"visible":true,
       "rect":{"x":640,"y":0,"width":640,"height":800},"window_rect":{"x":2,"y":0,"width":636,"height":770}},
      {"id":12,"name":"Empty","pid":51,"rect":{"x":0,"y":0,"width":0,"height":0}}]}],
    "floating_nodes":[{"id":13,"name":"Float","pid":52,"fullscreen_mode":1,
      "rect":{"x":5,"y":6,"width":100,"height":-3}}]})";
  auto windows = compositor::parse_sway_tree(tree);
  ASSERT_TRUE(windows) << windows.error().message();
  ASSERT_EQ(windows->size(), 4u);
  // sway's rect leaves the title bar out: the content starts at window_rect
  // (measured on sway 1.7: a click a title bar lower missed the widget).
  EXPECT_EQ((*windows)[0].content_y, 0);
  EXPECT_EQ((*windows)[1].content_x, 2);
  EXPECT_EQ((*windows)[1].content_y, 0);
  EXPECT_EQ((*windows)[3].height, 0);
  EXPECT_TRUE((*windows)[3].fullscreen);
  EXPECT_EQ(compositor::pick_main_window_for_pid(*windows, 50)->id, 11);  // the focused one
  EXPECT_FALSE(compositor::pick_main_window_for_pid(*windows, 51));       // zero size
  EXPECT_EQ(compositor::pick_window_by_title(*windows, "Editor - notes")->id, 11);
  EXPECT_EQ(compositor::pick_window_by_title(*windows, "Editor")->id, 11);  // prefix-related, focused wins
  EXPECT_FALSE(compositor::parse_sway_tree(R"({"name":"no id"})"));
  EXPECT_FALSE(compositor::parse_sway_tree("not json"));
}

TEST(Sway, RequestsNeedSwaysock) {
  WaylandSessionScope scope;
  auto r = compositor::sway_ipc_request(4, "", session::action_deadline_after(std::chrono::seconds(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing SWAYSOCK");
}

TEST(SessionFacts, OutsideNativeWayland) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  EXPECT_FALSE(atspi::is_native_wayland_client(1234, 5));
  EXPECT_FALSE(atspi::shell_helper_attested(5));
  EXPECT_TRUE(atspi::sole_shell_window_confirmed(1234, 5, false));
  EXPECT_EQ(compositor::compositor_window_rect(1234, 0, std::string("x")), std::nullopt);
  auto size = x11::x11_screen_size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, std::make_pair(std::uint16_t{1280}, std::uint16_t{800}));
}

TEST(SessionFacts, GnomeShellPresence) {
  ASSERT_TRUE(x11_fixture_desktop());
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  std::string keep = saved ? saved : "";
  struct Case {
    const char* desktop;
    bool present;
  };
  // Only a piece that is exactly "gnome" (any case) counts; otherwise the
  // session bus is asked, and no GNOME Shell runs on the test desktop.
  for (const Case& c : {Case{"ubuntu:GNOME", true}, Case{"gnome", true}, Case{"GNOME-Classic", false},
                        Case{"sway", false}, Case{" gnome", false}}) {
    ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    EXPECT_EQ(atspi::gnome_shell_present(), c.present) << c.desktop;
  }
  if (saved) ::setenv("XDG_CURRENT_DESKTOP", keep.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
  // No helper on the bus: no window list, and on a desktop without GNOME
  // Shell the only window is taken as confirmed.
  WaylandSessionScope scope;
  EXPECT_FALSE(atspi::gnome_shell_window_ids(1).has_value());
  EXPECT_TRUE(atspi::sole_shell_window_confirmed(1, 9, false));
  EXPECT_FALSE(atspi::shell_helper_attested(9));
}

TEST(SessionFacts, ObservedWindowsBelongToOneProcessInstance) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  session::SessionWindow w;
  w.pid = static_cast<std::uint32_t>(child);
  w.window_id = 77;
  session::SessionWindow no_pid;
  no_pid.window_id = 78;
  atspi::record_observed_windows({w, w, no_pid});
  EXPECT_TRUE(atspi::window_identity_observed(child, 77));
  EXPECT_FALSE(atspi::window_identity_observed(child, 78));
  EXPECT_FALSE(atspi::window_identity_observed(::getpid(), 77));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The process is gone (its pid may come back for another one): no longer observed.
  EXPECT_FALSE(atspi::window_identity_observed(child, 77));
}

TEST(FrameOrigin, RememberedOrigins) {
  session::SessionWindow a, b, zero;
  a.pid = 900;
  a.x = 5;
  a.y = 6;
  b.pid = 900;
  b.x = 7;
  b.y = 8;
  zero.pid = 901;
  atspi::remember_window_origins({a, b, zero});
  EXPECT_EQ(atspi::remembered_window_origin(900), atspi::Origin(7, 8));
  EXPECT_EQ(atspi::remembered_window_origin(901), std::nullopt);
  // Another native Wayland compositor without geometry or helper: the remembered origin.
  WaylandSessionScope scope;
  EXPECT_EQ(atspi::window_frame_origin(900, 0, std::nullopt), atspi::Origin(7, 8));
  EXPECT_EQ(atspi::window_frame_origin(902, 0, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform::test
