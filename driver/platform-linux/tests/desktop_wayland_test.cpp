// Desktop-scope clicks and drags on native Wayland (real headless sway): the
// driver's virtual pointer presses the fixture's button and drags its slider
// at desktop pixels, effects read back over AT-SPI; points on no powered
// output and modified clicks get nothing. The output layout readers are
// checked against sway and niri answers.
//
// sway's IPC only talks to its own user, so the input half runs in a child
// process of this test binary started as sway's user (the
// DesktopWaylandChild test does nothing unless its environment names the
// points); this process measures and reads the widgets over the
// accessibility bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi/native/bounded.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/desktop_wayland.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "sway_child.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

TEST(DesktopWaylandLayout, PoweredOutputsOfSwayAndNiri) {
  auto sway = pointer::sway_powered_outputs(R"([
      {"name":"HEADLESS-1","active":true,"dpms":true,"rect":{"x":0,"y":0,"width":1280,"height":800}},
      {"name":"HEADLESS-2","active":false,"rect":{"x":1280,"y":0,"width":800,"height":600}},
      {"name":"HEADLESS-3","active":true,"power":false,"rect":{"x":2080,"y":0,"width":800,"height":600}},
      {"name":"HEADLESS-4","active":true,"rect":{"x":-640,"y":0,"width":640,"height":480}}])");
  ASSERT_TRUE(sway);
  ASSERT_EQ(sway->size(), 2u);
  EXPECT_EQ((*sway)[1].x, -640);
  auto niri = pointer::niri_powered_outputs(R"({
      "DP-1":{"logical":{"x":1920,"y":0,"width":1280,"height":800}},
      "DP-2":{"logical":null}})");
  ASSERT_TRUE(niri);
  ASSERT_EQ(niri->size(), 1u);
  EXPECT_EQ((*niri)[0].x, 1920);
  EXPECT_FALSE(pointer::sway_powered_outputs("not json"));
  EXPECT_FALSE(pointer::niri_powered_outputs("7"));
}

// ---- the child half: runs as sway's user -------------------------------

TEST(DesktopWaylandChild, Steps) {
  const char* steps = std::getenv("KIV_DESKTOP_POINTER_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by DesktopWaylandPointer as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int bx = 0, by = 0, s0 = 0, s1 = 0, sy = 0;
  in >> fixture >> bx >> by >> s0 >> s1 >> sy;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto w = sway_window_of(fixture);
  ASSERT_TRUE(w) << "the fixture's window is not in sway's tree";
  // The fixture's workspace shows, so its widgets are where the desktop
  // pixels say.
  ASSERT_TRUE(focus::sway_focus_container(fixture, static_cast<std::uint64_t>(w->id), Clock::now() + 2s));
  w = sway_window_of(fixture);
  // Desktop pixels of the fixture's content: sway's rect of the window
  // already starts below its title bar.
  const int ox = w->x + w->content_x, oy = w->y;

  auto click = tools::make_click_tool(nullptr);
  // Nothing is sent for a point on no output or a modified click.
  struct Refusal {
    Json args;
    std::string text;
  } refusals[] = {
      {{{"scope", "desktop"}, {"x", -5000}, {"y", -5000}},
       "desktop-scope click failed: desktop point (-5000, -5000) is not on a powered monitor in the current layout; "
       "call get_desktop_state again"},
      {{{"scope", "desktop"}, {"x", ox + bx}, {"y", oy + by}, {"modifier", Json::array({"ctrl"})}},
       "desktop-scope click failed: modified desktop clicks are unavailable on native Wayland: the virtual-pointer "
       "route cannot carry keyboard modifier state"},
  };
  for (const auto& r : refusals) {
    auto result = call_tool(*click, r.args);
    EXPECT_TRUE(result.error());
    EXPECT_EQ(result_text(result), r.text);
  }
  auto clicked = call_tool(*click, Json{{"scope", "desktop"}, {"x", ox + bx}, {"y", oy + by}});
  ASSERT_FALSE(clicked.error()) << result_text(clicked);
  EXPECT_EQ(structured(clicked)["path"], "wayland_desktop");

  auto drag = drag::make_drag_tool(nullptr);
  auto dragged = call_tool(*drag, Json{{"scope", "desktop"},
                                       {"from_x", ox + s0},
                                       {"from_y", oy + sy},
                                       {"to_x", ox + s1},
                                       {"to_y", oy + sy},
                                       {"duration_ms", 300},
                                       {"steps", 10}});
  ASSERT_FALSE(dragged.error()) << result_text(dragged);
  EXPECT_EQ(structured(dragged)["path"], "wayland_desktop");
  auto off = call_tool(*drag, Json{{"scope", "desktop"}, {"from_x", ox + s0}, {"from_y", oy + sy}, {"to_x", 90000},
                                   {"to_y", oy + sy}, {"steps", 2}, {"duration_ms", 0}});
  EXPECT_TRUE(off.error());
  EXPECT_NE(result_text(off).find("is not on a powered monitor"), std::string::npos) << result_text(off);
}

// ---- the parent half ------------------------------------------------------

std::pair<int, std::string> run_child_as_sway_user(const std::string& steps) {
  return test::run_self_in_sway_session("DesktopWaylandChild.Steps", {"KIV_DESKTOP_POINTER_STEPS=" + steps});
}

std::optional<FoundElement> sway_element(const std::string& role, const std::optional<std::string>& name = {}) {
  auto app = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().sway_fixture_pid()));
  if (!app) return std::nullopt;
  return find_element(app->app.ref, role, name);
}

// The count the status label shows ("Clicked <n>"); 0 for "Ready".
int sway_clicks() {
  for (int n = 1; n < 50; ++n)
    if (sway_element("label", "Clicked " + std::to_string(n))) return n;
  return 0;
}

std::optional<double> slider_value(const FoundElement& slider) {
  auto proxy = atspi::bounded_accessible_proxy(connection(), slider.ref);
  if (!proxy.ok()) return std::nullopt;
  auto proxies = atspi::bounded_get_proxies(proxy.value());
  if (!proxies.ok()) return std::nullopt;
  auto value = atspi::bounded_value_proxy(proxies.value());
  if (!value.ok()) return std::nullopt;
  auto v = atspi::bounded_value_property(value.value(), "CurrentValue");
  if (!v.ok()) return std::nullopt;
  return v.value();
}

TEST(DesktopWaylandPointer, TheVirtualPointerClicksAndDragsAtDesktopPixels) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto button = sway_element("push button", std::string("Press me"));
  auto slider = sway_element("slider");
  ASSERT_TRUE(button && slider);
  // GTK on sway reports window-relative extents.
  auto b = screen_extents(button->ref);
  auto s = screen_extents(slider->ref);
  ASSERT_TRUE(b && s);
  // Start low, so the drag's effect shows.
  {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), slider->ref).value());
    auto value = atspi::bounded_value_proxy(proxies.value());
    ASSERT_TRUE(value.ok());
    (void)atspi::bounded_set_current_value(value.value(), 0);
  }
  const int before = sway_clicks();
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << b->x + b->width / 2 << ' ' << b->y + b->height / 2 << ' '
        << s->x + s->width / 10 << ' ' << s->x + s->width * 92 / 100 << ' ' << s->y + s->height / 2;
  auto [status, output] = run_child_as_sway_user(steps.str());
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // One press of the button, and the slider near its end.
  const auto deadline = Clock::now() + 3s;
  while (sway_clicks() != before + 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sway_clicks(), before + 1);
  std::optional<double> v;
  while ((v = slider_value(*slider)).value_or(0) <= 80 && Clock::now() < deadline + 2s)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(v.value_or(0), 80);
}

}  // namespace
}  // namespace kiv::platform::test
