// The desktop frame on real headless sway with a second output placed left
// of the first, at negative x: the frame starts at the top-left corner of the
// outputs' union (not at the compositor's (0, 0)), the capture's outputs
// shifted by that origin start at (0, 0), and desktop-scoped click, wheel,
// pointer move and drag all send their input to the screen point under the
// desktop point. The click's effect is read back over AT-SPI: one press of
// the fixture's button.
//
// sway's IPC only talks to its own user, so the tool half runs in a child
// process of this test binary as sway's user (DeskframeSwayChild does nothing
// unless its environment names the fixture's button).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <cstdlib>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "actions/desktop_layout_readers.hpp"
#include "capture/child_run.hpp"
#include "capture/wlr_screencopy.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;
using nlohmann::json;

// The left output's size and place.
constexpr int kLeftWidth = 640, kLeftHeight = 480;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<Rect> active_sway_outputs(const std::string& reply) {
  std::vector<Rect> out;
  for (const auto& o : json::parse(reply)) {
    if (!o.value("active", false)) continue;
    const auto& r = o.at("rect");
    out.push_back(
        Rect{r.at("x").get<int>(), r.at("y").get<int>(), r.at("width").get<int>(), r.at("height").get<int>()});
  }
  return out;
}

// The pointer's last place once the tool returned.
std::pair<std::int32_t, std::int32_t> pointer_place() {
  return wayland::last_virtual_pointer_position().value_or(std::make_pair(INT32_MIN, INT32_MIN));
}

// ---- the child half: runs as sway's user -------------------------------

TEST(DeskframeSwayChild, Steps) {
  const char* steps = std::getenv("KIV_DESKFRAME_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by DeskframeSway as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int bx = 0, by = 0, left_x = 0, left_y = 0;
  in >> fixture >> bx >> by >> left_x >> left_y;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());

  // The frame: the box around sway's active outputs, which starts left of
  // the compositor's (0, 0).
  auto reply = compositor::sway_ipc_request(3, "", Clock::now() + 2s);
  ASSERT_TRUE(reply) << reply.error().message();
  const auto outputs = active_sway_outputs(*reply);
  ASSERT_GE(outputs.size(), 2u) << *reply;
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  for (const auto& o : outputs) {
    x0 = std::min(x0, o.x), y0 = std::min(y0, o.y);
    x1 = std::max(x1, o.x + o.width), y1 = std::max(y1, o.y + o.height);
  }
  ASSERT_EQ(std::make_pair(x0, y0), std::make_pair(left_x, left_y)) << *reply;
  ASSERT_LT(x0, 0);
  auto origin = actions::desktop_frame_origin();
  ASSERT_TRUE(origin) << origin.error().message();
  EXPECT_EQ(*origin, (actions::FrameOrigin{x0, y0}));
  auto frame = actions::desktop_action_frame(1, 1);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(*frame, (actions::FrameSize{static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}));

  // The outputs shifted by the origin are sway's rectangles in frame pixels,
  // the left one at (0, 0).
  auto layout = actions::read_logical_output_layout();
  ASSERT_TRUE(layout && *layout);
  std::vector<actions::CapturedOutput> shifted;
  for (const auto& o : (*layout)->outputs) shifted.push_back({o.x, o.y, o.width, o.height});
  actions::shift_outputs_by_origin(origin->x, origin->y, shifted);
  std::multiset<std::tuple<int, int, int, int>> expected, got;
  for (const auto& o : outputs) expected.insert({o.x - x0, o.y - y0, o.width, o.height});
  for (const auto& o : shifted) got.insert({o.x, o.y, o.width, o.height});
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got.count({0, 0, kLeftWidth, kLeftHeight}) == 1);
  // The desktop capture is that frame, pixel for pixel.
  auto desktop = capture::capture_wlr_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ(desktop->width, frame->width);
  EXPECT_EQ(desktop->height, frame->height);

  // The fixture's button in screen and in desktop pixels (sway's rect of the
  // window starts below its title bar).
  auto w = sway_window_of(fixture);
  ASSERT_TRUE(w) << "the fixture's window is not in sway's tree";
  ASSERT_TRUE(focus::sway_focus_container(fixture, static_cast<std::uint64_t>(w->id), Clock::now() + 2s));
  w = sway_window_of(fixture);
  ASSERT_TRUE(w);
  const int screen_x = w->x + w->content_x + bx, screen_y = w->y + by;
  const int desk_x = screen_x - x0, desk_y = screen_y - y0;

  auto click = tools::make_click_tool(nullptr);
  auto clicked = call_tool(*click, Json{{"scope", "desktop"}, {"x", desk_x}, {"y", desk_y}});
  ASSERT_FALSE(clicked.error()) << result_text(clicked);
  EXPECT_EQ(result_text(clicked), "\xE2\x9C\x85 Sent screen-absolute click at (" + std::to_string(desk_x) + "," +
                                      std::to_string(desk_y) + ") (desktop scope).");
  EXPECT_EQ(structured(clicked)["path"], "wayland_desktop");
  EXPECT_EQ(pointer_place(), std::make_pair(screen_x, screen_y));

  // The wheel, the pointer move and the drag go to the screen point under
  // their desktop points too; these lie on the empty left output.
  auto scroll = tools::make_scroll_tool(nullptr);
  auto wheel = call_tool(*scroll, Json{{"scope", "desktop"}, {"x", 20}, {"y", 30}, {"direction", "down"}});
  ASSERT_FALSE(wheel.error()) << result_text(wheel);
  EXPECT_EQ(pointer_place(), std::make_pair(20 + x0, 30 + y0));

  auto move = drag::make_move_cursor_tool(std::make_shared<core::PlatformToolContext>());
  auto moved = call_tool(*move, Json{{"scope", "desktop"}, {"x", 40.5}, {"y", 50}});
  ASSERT_FALSE(moved.error()) << result_text(moved);
  EXPECT_EQ(result_text(moved), "Moved the real desktop pointer to (41, 50).");
  EXPECT_EQ(pointer_place(), std::make_pair(41 + x0, 50 + y0));

  auto drag_tool = drag::make_drag_tool(nullptr);
  auto dragged = call_tool(*drag_tool, Json{{"scope", "desktop"},
                                            {"from_x", 60},
                                            {"from_y", 70},
                                            {"to_x", 160},
                                            {"to_y", 90},
                                            {"duration_ms", 0},
                                            {"steps", 2}});
  ASSERT_FALSE(dragged.error()) << result_text(dragged);
  EXPECT_EQ(pointer_place(), std::make_pair(160 + x0, 90 + y0));

  // Desktop points left of the frame are on no output: nothing is sent.
  auto off = call_tool(*click, Json{{"scope", "desktop"}, {"x", -1}, {"y", 10}});
  EXPECT_TRUE(off.error());
  EXPECT_EQ(result_text(off), "desktop-scope click failed: desktop point (" + std::to_string(x0 - 1) +
                                  ", 10) is not on a powered monitor in the current layout; call get_desktop_state "
                                  "again");
}

// ---- the parent half ------------------------------------------------------

std::optional<FoundElement> sway_element(const std::string& role, const std::optional<std::string>& name = {}) {
  auto app = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().sway_fixture_pid()));
  if (!app) return std::nullopt;
  return find_element(app->app.ref, role, name);
}

// The count the fixture's status label shows ("Clicked <n>"); 0 for "Ready".
int sway_clicks() {
  for (int n = 1; n < 50; ++n)
    if (sway_element("label", "Clicked " + std::to_string(n))) return n;
  return 0;
}

capture::ChildOutcome swaymsg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"swaymsg", "-s", kiv::testing::shared_desktop().swaysock()};
  argv.insert(argv.end(), args.begin(), args.end());
  return capture::run_child(argv, {}, std::chrono::seconds(5));
}

struct NamedRect {
  std::string name;
  Rect rect;
  bool active = false;
};
std::vector<NamedRect> sway_outputs() {
  std::vector<NamedRect> out;
  auto list = json::parse(swaymsg({"-t", "get_outputs", "-r"}).out, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& o : list) {
    const auto& r = o.value("rect", json::object());
    out.push_back(NamedRect{o.value("name", ""),
                            Rect{r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)},
                            o.value("active", false)});
  }
  return out;
}

std::string pos_command(const std::string& name, int x, int y) {
  return "output " + name + " pos " + std::to_string(x) + " " + std::to_string(y);
}

TEST(DeskframeSway, ANegativeOutputMovesTheFrameOriginAndDesktopInputFollows) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto button = sway_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  // GTK on sway reports window-relative extents.
  auto b = screen_extents(button->ref);
  ASSERT_TRUE(b);

  // The output sway announced first holds the fixture. The left output is
  // another one already there, or a new one: this sway keeps a created
  // headless output active after "disable" (and ignores changes to it until
  // it is enabled again), so outputs are reused rather than piled up.
  std::vector<NamedRect> others;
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
    min_x = std::min(min_x, o.rect.x), min_y = std::min(min_y, o.rect.y);
    max_right = std::max(max_right, o.rect.x + o.rect.width);
  }
  // The pointer passes over the left output and sway's focus follows it.
  std::string workspace;
  if (auto spaces = json::parse(swaymsg({"-t", "get_workspaces", "-r"}).out, nullptr, false); spaces.is_array())
    for (const auto& w : spaces)
      if (w.value("focused", false)) workspace = w.value("name", "");
  ASSERT_FALSE(workspace.empty());
  // Whatever the outcome, the frame is left starting where it was found:
  // the left output goes right of the others, which are pinned where they
  // were (sway places unpinned outputs right of the pinned ones), and the
  // focused workspace is given back.
  struct Restore {
    std::string left;
    std::vector<NamedRect> outputs;
    int right;
    std::string workspace;
    ~Restore() {
      (void)swaymsg({"--", pos_command(left, right, 0)});
      for (const auto& o : outputs) (void)swaymsg({"--", pos_command(o.name, o.rect.x, o.rect.y)});
      (void)swaymsg({"--", "workspace " + workspace});
    }
  } restore{left, others, max_right, workspace};
  const int left_x = min_x - kLeftWidth, left_y = min_y;
  for (const auto& o : others) ASSERT_EQ(swaymsg({"--", pos_command(o.name, o.rect.x, o.rect.y)}).code, 0);
  auto placed = swaymsg({"--", "output " + left + " enable mode " + std::to_string(kLeftWidth) + "x" +
                                   std::to_string(kLeftHeight) + " scale 1 transform normal pos " +
                                   std::to_string(left_x) + " " + std::to_string(left_y)});
  ASSERT_EQ(placed.code, 0) << placed.out << placed.err;

  const int clicks = sway_clicks();
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << b->x + b->width / 2 << ' ' << b->y + b->height / 2 << ' ' << left_x << ' '
        << left_y;
  auto [status, output] = run_self_in_sway_session("DeskframeSwayChild.Steps", {"KIV_DESKFRAME_STEPS=" + steps.str()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // Exactly one press of the button.
  const auto deadline = Clock::now() + 3s;
  while (sway_clicks() != clicks + 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sway_clicks(), clicks + 1);
}

}  // namespace
}  // namespace kiv::platform::test
