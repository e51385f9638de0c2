// Desktop-frame points on the remaining pointer roads.
//
// On X11: a desktop wheel step whose X server never answers ends at its
// limit with the foreground_timeout sentence, and the step's thread, freed
// once the server goes, sends nothing; the answer's path word is "xtest".
//
// On real headless sway with an output left of the first one (at negative
// x): the desktop wheel reports "wayland_desktop" on both of its routes (the
// driver's compositor's inject socket, against a stand-in, and the virtual
// pointer) and sends the screen point under the desktop point; a desktop
// point given to a window-scoped action lands at the window point under it
// (the fixture's button, whose window-relative place AT-SPI reports), a
// window sway does not list is refused, and the agent cursor of a desktop
// drag glides between screen points.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "capture/child_run.hpp"
#include "compositor/sway_ipc.hpp"
#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "focus/interaction_lock.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "silent_x_server.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "virtual_pointer_stand_in.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;
using nlohmann::json;

TEST(DeskrestDesktopScroll, AWedgedXServerEndsTheStepAtItsLimitAndTheXTestPathIsNamed) {
  ASSERT_TRUE(x11_fixture_desktop());
  // Over the fixture's button: a wheel on the bare root window would make
  // the window manager switch desktops.
  auto button = fixture_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto b = screen_extents(button->ref);
  ASSERT_TRUE(b);
  auto scroll = tools::make_scroll_tool(nullptr);
  const Json call{
      {"scope", "desktop"}, {"x", b->x + b->width / 2}, {"y", b->y + b->height / 2}, {"direction", "down"}, {"amount", 1}};

  // On the test desktop the wheel turns through XTest, and says so.
  {
    auto r = call_tool(*scroll, call);
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(result_text(r), "Scrolled desktop down \xC3\x97 1.");
    EXPECT_EQ(structured(r).dump(), R"({"scope":"desktop","path":"xtest","effect":"unverifiable"})");
  }

  // An X server that never answers: the call ends at the step's limit (12 s
  // plus 40 ms for its one tick), not when the server lets go.
  std::optional<core::ToolResult> r;
  Clock::duration took{};
  {
    SilentXServer wedged;
    ASSERT_GE(wedged.display(), 0);
    const std::string name = ":" + std::to_string(wedged.display());
    ScopedEnv display("DISPLAY", name.c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    session::detect_wayland_session();
    const auto start = Clock::now();
    r = call_tool(*scroll, call);
    took = Clock::now() - start;
    EXPECT_EQ(wedged.accepted(), 1u);
  }
  session::detect_wayland_session();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error());
  EXPECT_TRUE(std::regex_match(result_text(*r),
                               std::regex("foreground_timeout: desktop scroll did not complete within 12\\.0[0-4][0-9]*s; "
                                          "the X server or the target application may be wedged\\. Take a "
                                          "screenshot before retrying")))
      << result_text(*r);
  EXPECT_EQ(structured(*r)["code"], "foreground_timeout") << structured(*r).dump();
  EXPECT_LT(took, 14s);
  // The step's thread let go of the desktop once its server went: the
  // interaction lock is free again.
  session::ActionScope scope(3s);
  auto lock = focus::acquire_interaction_lock();
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().message());
}

// The driver's own compositor (a stand-in of its inject socket and display):
// the wheel's lines go out in one exchange, and the answer names the
// session's desktop path, not the socket's.
TEST(DeskrestDesktopScroll, TheDriversCompositorRouteAnswersWithTheDesktopPath) {
  WaylandSessionScope scope;
  // A display that answers the layout read, served by this process as the
  // inject socket is.
  VirtualPointerStandIn display(scope.dir() + "/wayland-desk");
  ::setenv("WAYLAND_DISPLAY", (scope.dir() + "/wayland-desk").c_str(), 1);
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [](const std::string& line) -> std::string { return line == "kiv-inject v1" ? "kiv-inject v1\n" : "ok\n"; },
      true);
  ::setenv("KIV_INJECT_SOCKET", inject.path().c_str(), 1);
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto scroll = tools::make_scroll_tool(nullptr);
  auto r = call_tool(*scroll, Json{{"scope", "desktop"}, {"x", 20}, {"y", 30}, {"direction", "up"}, {"amount", 2}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Scrolled desktop up \xC3\x97 2.");
  EXPECT_EQ(structured(r).dump(), R"({"scope":"desktop","path":"wayland_desktop","effect":"unverifiable"})");
  EXPECT_EQ(inject.requests(), (std::vector<std::string>{"kiv-inject v1", "e 20 30 0 -15.0", "e 20 30 0 -15.0"}));
}

// ---- the sway half: runs as sway's user ------------------------------------

std::pair<std::int32_t, std::int32_t> pointer_place() {
  return wayland::last_virtual_pointer_position().value_or(std::make_pair(INT32_MIN, INT32_MIN));
}

TEST(DeskrestSwayChild, Steps) {
  const char* steps = std::getenv("KIV_DESKREST_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by DeskrestSway as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int bx = 0, by = 0, x0 = 0, y0 = 0;
  in >> fixture >> bx >> by >> x0 >> y0;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto origin = actions::desktop_frame_origin();
  ASSERT_TRUE(origin) << origin.error().message();
  ASSERT_EQ(*origin, (actions::FrameOrigin{x0, y0}));
  ASSERT_LT(x0, 0);

  auto scroll = tools::make_scroll_tool(nullptr);
  {
    // The virtual pointer names the session's desktop path too.
    auto r = call_tool(*scroll, Json{{"scope", "desktop"}, {"x", 25}, {"y", 35}, {"direction", "down"}});
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(structured(r)["path"], "wayland_desktop");
    EXPECT_EQ(pointer_place(), std::make_pair(25 + x0, 35 + y0));
  }

  // The fixture's button: its desktop point maps to its window point.
  auto w = sway_window_of(fixture);
  ASSERT_TRUE(w) << "the fixture's window is not in sway's tree";
  const int screen_x = w->x + w->content_x + bx, screen_y = w->y + w->content_y + by;
  const int desk_x = screen_x - x0, desk_y = screen_y - y0;
  const auto window = static_cast<std::uint64_t>(w->id);
  auto local = drag::desktop_point_to_window_local(window, desk_x, desk_y);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(*local, std::make_pair(double(bx), double(by)));

  // A window-scoped wheel given that desktop point turns at the button.
  const Json at{{"pid", fixture},        {"window_id", window}, {"scope", "desktop"},
                {"x", desk_x},           {"y", desk_y},         {"direction", "down"},
                {"amount", 1},           {"delivery_mode", "foreground"}};
  auto turned = call_tool(*scroll, at);
  ASSERT_FALSE(turned.error()) << result_text(turned);
  EXPECT_EQ(pointer_place(), std::make_pair(screen_x, screen_y));

  // The held-button pair given the same desktop point presses and releases
  // on the button: one click, which the parent reads back.
  auto tools_context = std::make_shared<core::PlatformToolContext>();
  auto down_tool = drag::make_mouse_button_down_tool(tools_context);
  auto up_tool = drag::make_mouse_button_up_tool(tools_context);
  auto down = call_tool(*down_tool, Json{{"pid", fixture},
                                         {"window_id", window},
                                         {"coordinate_frame", "desktop"},
                                         {"x", desk_x},
                                         {"y", desk_y},
                                         {"delivery_mode", "foreground"},
                                         {"cursor_id", "deskrest-held"}});
  ASSERT_FALSE(down.error()) << result_text(down);
  EXPECT_EQ(pointer_place(), std::make_pair(screen_x, screen_y));
  auto up = call_tool(*up_tool, Json{{"pid", fixture}, {"window_id", window}, {"cursor_id", "deskrest-held"}});
  ASSERT_FALSE(up.error()) << result_text(up);

  // A window sway does not list is refused; nothing moves.
  const std::uint64_t unknown = 987654321;
  auto none = drag::desktop_point_to_window_local(unknown, desk_x, desk_y);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the compositor does not list window 987654321");
  const auto before = pointer_place();
  Json elsewhere = at;
  elsewhere["window_id"] = unknown;
  auto refused = call_tool(*scroll, elsewhere);
  EXPECT_TRUE(refused.error());
  EXPECT_NE(result_text(refused).find("987654321"), std::string::npos) << result_text(refused);
  EXPECT_EQ(pointer_place(), before);

  // A desktop drag: the agent cursor ends on the screen point under the
  // desktop end point, never on the bare desktop point.
  CursorRecorder cursor("deskrest");
  auto drag_tool = drag::make_drag_tool(nullptr);
  auto dragged = call_tool(*drag_tool, Json{{"scope", "desktop"},
                                            {"from_x", 60},
                                            {"from_y", 70},
                                            {"to_x", 160},
                                            {"to_y", 90},
                                            {"duration_ms", 0},
                                            {"steps", 2},
                                            {"session", "deskrest"}});
  ASSERT_FALSE(dragged.error()) << result_text(dragged);
  EXPECT_EQ(pointer_place(), std::make_pair(160 + x0, 90 + y0));
  // The glide's positions (the drawn cursor sits a few pixels off its
  // tip) start and end by the screen points, hundreds of pixels away from
  // the bare desktop points.
  std::vector<std::pair<double, double>> glide;
  for (const auto& row : cursor.rows()) {
    double px = 0, py = 0;
    if (std::sscanf(row.c_str(), "position %lf,%lf", &px, &py) == 2) glide.emplace_back(px, py);
  }
  ASSERT_GE(glide.size(), 2u) << ::testing::PrintToString(cursor.rows());
  auto near = [](std::pair<double, double> p, int x, int y) {
    return std::abs(p.first - x) < 20 && std::abs(p.second - y) < 20;
  };
  EXPECT_TRUE(near(glide.front(), 60 + x0, 70 + y0)) << ::testing::PrintToString(cursor.rows());
  EXPECT_TRUE(near(glide.back(), 160 + x0, 90 + y0)) << ::testing::PrintToString(cursor.rows());
}

// ---- the parent half -------------------------------------------------------

constexpr int kLeftWidth = 640, kLeftHeight = 480;

// The count the fixture's status label shows ("Clicked <n>"); 0 for "Ready".
int sway_clicks(const atspi::FoundApplication& app) {
  for (int n = 1; n < 50; ++n)
    if (find_element(app.app.ref, "label", "Clicked " + std::to_string(n))) return n;
  return 0;
}

capture::ChildOutcome swaymsg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"swaymsg", "-s", kiv::testing::shared_desktop().swaysock()};
  argv.insert(argv.end(), args.begin(), args.end());
  return capture::run_child(argv, {}, std::chrono::seconds(5));
}

struct NamedOutput {
  std::string name;
  int x = 0, y = 0, width = 0;
  bool active = false;
};
std::vector<NamedOutput> sway_outputs() {
  std::vector<NamedOutput> out;
  auto list = json::parse(swaymsg({"-t", "get_outputs", "-r"}).out, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& o : list) {
    const auto& r = o.value("rect", json::object());
    out.push_back(NamedOutput{o.value("name", ""), r.value("x", 0), r.value("y", 0), r.value("width", 0),
                              o.value("active", false)});
  }
  return out;
}

std::string pos_command(const std::string& name, int x, int y) {
  return "output " + name + " pos " + std::to_string(x) + " " + std::to_string(y);
}

TEST(DeskrestSway, DesktopPointsOnWindowAndDesktopRoadsLandUnderTheFrame) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
  ASSERT_TRUE(app);
  auto button = find_element(app->app.ref, "push button", std::string("Press me"));
  ASSERT_TRUE(button);
  // GTK on sway reports window-relative extents.
  auto b = screen_extents(button->ref);
  ASSERT_TRUE(b);

  // An output left of the others (reused when one is there already; this
  // sway keeps a created headless output).
  std::vector<NamedOutput> others;
  for (const auto& o : sway_outputs())
    if (o.active) others.push_back(o);
  ASSERT_FALSE(others.empty());
  std::string left;
  if (others.size() > 1) {
    left = others.back().name;
    others.pop_back();
  } else {
    ASSERT_EQ(swaymsg({"create_output"}).code, 0);
    for (const auto& o : sway_outputs())
      if (o.name != others.front().name) left = o.name;
  }
  ASSERT_FALSE(left.empty());
  int min_x = INT_MAX, min_y = INT_MAX, max_right = INT_MIN;
  for (const auto& o : others) {
    min_x = std::min(min_x, o.x), min_y = std::min(min_y, o.y);
    max_right = std::max(max_right, o.x + o.width);
  }
  std::string workspace;
  if (auto spaces = json::parse(swaymsg({"-t", "get_workspaces", "-r"}).out, nullptr, false); spaces.is_array())
    for (const auto& w : spaces)
      if (w.value("focused", false)) workspace = w.value("name", "");
  ASSERT_FALSE(workspace.empty());
  // The frame is left starting where it was found, the focused workspace
  // given back.
  struct Restore {
    std::string left;
    std::vector<NamedOutput> outputs;
    int right;
    std::string workspace;
    ~Restore() {
      (void)swaymsg({"--", pos_command(left, right, 0)});
      for (const auto& o : outputs) (void)swaymsg({"--", pos_command(o.name, o.x, o.y)});
      (void)swaymsg({"--", "workspace " + workspace});
    }
  } restore{left, others, max_right, workspace};
  const int left_x = min_x - kLeftWidth, left_y = min_y;
  for (const auto& o : others) ASSERT_EQ(swaymsg({"--", pos_command(o.name, o.x, o.y)}).code, 0);
  auto placed = swaymsg({"--", "output " + left + " enable mode " + std::to_string(kLeftWidth) + "x" +
                                   std::to_string(kLeftHeight) + " scale 1 transform normal pos " +
                                   std::to_string(left_x) + " " + std::to_string(left_y)});
  ASSERT_EQ(placed.code, 0) << placed.out << placed.err;

  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << b->x + b->width / 2 << ' ' << b->y + b->height / 2 << ' ' << left_x << ' '
        << left_y;
  const int clicks = sway_clicks(*app);
  auto [status, output] = run_self_in_sway_session("DeskrestSwayChild.Steps", {"KIV_DESKREST_STEPS=" + steps.str()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // Exactly one press of the button: the held-button pair's.
  const auto deadline = Clock::now() + 3s;
  while (sway_clicks(*app) != clicks + 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sway_clicks(*app), clicks + 1);
}

}  // namespace
}  // namespace kiv::platform::test
