// The scroll tool's foreground wheel on real headless sway, where native
// input is on but niri's focus route does not serve it: the guarded run
// leaves the focus steps to the scroll step, which focuses and confirms the
// fixture's exact container itself, turns the wheel and gives the person's
// focus back. The list's scroll bar value and its first row's place are
// read back over AT-SPI; a window nothing proves gets no wheel. The desktop
// form turns the wheel at a desktop point through the driver's virtual
// pointer, and the list under it moves the same way.
//
// sway's IPC only talks to its own user, so the input half runs in a child
// process of this test binary (ForegroundScrollSwayChild, which does nothing
// unless its environment names the steps); this process reads the effect.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/foreground_scroll_task.hpp"
#include "atspi/native/bounded.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "wayland/virtual_pointer.hpp"

extern char** environ;

namespace kiv::platform {
namespace {

using test::sway_container_of;

using namespace std::chrono_literals;
using compositor::Clock;

// ---- the child half: runs as sway's user -------------------------------

pid_t start_foot() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"foot", "sleep", "60", nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "foot", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::optional<focus::SwayFocusedWindow> focused_now() {
  auto f = focus::sway_window_records(Clock::now() + 1s);
  if (!f || !*f) return std::nullopt;
  return **f;
}

TEST(ForegroundScrollSwayChild, Steps) {
  const char* steps = std::getenv("KIV_FG_SCROLL_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by ForegroundScrollSway as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int lx = 0, ly = 0;
  in >> fixture >> lx >> ly;
  session::detect_wayland_session();
  // Native input on, and niri's route does not serve it: the shortcut applies.
  ASSERT_TRUE(focus::wayland_session_flags().native_input_unserved);
  auto con = sway_container_of(fixture);
  ASSERT_TRUE(con) << "the fixture's window is not in sway's tree";
  const pid_t foot = start_foot();
  ASSERT_GT(foot, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{foot};
  auto foot_con = sway_container_of(foot);
  ASSERT_TRUE(foot_con);
  // The person's window on a workspace of its own keeps the fixture's size.
  auto moved = compositor::sway_ipc_request(
      0, "[con_id=" + std::to_string(*foot_con) + "] move container to workspace kivperson", Clock::now() + 2s);
  ASSERT_TRUE(moved) << moved.error().message();
  const focus::SwayFocusedWindow person{foot, *foot_con};
  ASSERT_TRUE(focus::sway_focus_container(foot, *foot_con, Clock::now() + 2s));

  // Windows nothing proves: the step refuses, no wheel, the focus stays.
  const auto pointer_before = wayland::last_virtual_pointer_position();
  auto unknown = actions::run_foreground_scroll_task(
      {session::new_action_scope(5s), static_cast<std::uint32_t>(fixture), 999999, std::make_pair(lx, ly), "down", 5});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "foreground_unavailable: no trusted Wayland compositor adapter can confirm exact target window 999999 for "
            "pid " + std::to_string(fixture) + "; no global keyboard input was sent");
  auto wrong_pid = actions::run_foreground_scroll_task(
      {session::new_action_scope(5s), static_cast<std::uint32_t>(fixture + 1), *con, std::make_pair(lx, ly), "down", 5});
  ASSERT_FALSE(wrong_pid);
  EXPECT_EQ(wrong_pid.error().message(), "foreground_unavailable: the exact target identity was not observed");
  EXPECT_EQ(wayland::last_virtual_pointer_position(), pointer_before);
  EXPECT_EQ(focused_now(), person);

  // The scroll tool's foreground wheel over the list.
  auto tool = tools::make_scroll_tool(nullptr);
  nlohmann::json args{{"pid", fixture}, {"window_id", *con},       {"x", lx},
                      {"y", ly},        {"direction", "down"},    {"amount", 5},
                      {"delivery_mode", "foreground"}, {"_native_window_pixels", true}};
  auto r = test::call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << test::result_text(r);
  EXPECT_EQ(test::result_text(r), "Scrolled down 5 ticks (delivery_mode=foreground).");
  // No focus-restore warning: the person's focus came back.
  EXPECT_EQ(test::structured(r).dump(), R"({"verified":false,"delivery_mode":"foreground"})");
  // The wheel turned over the list's point inside the fixture's container.
  auto w = compositor::sway_window_by_id(static_cast<std::int64_t>(*con));
  ASSERT_TRUE(w);
  EXPECT_EQ(wayland::last_virtual_pointer_position(),
            std::make_pair(w->x + w->content_x + lx, w->y + w->content_y + ly));
  EXPECT_EQ(focused_now(), person);
  // Leave the fixture's workspace showing for the tests that follow.
  EXPECT_TRUE(focus::sway_focus_container(fixture, *con, Clock::now() + 2s));
}

// The desktop form: the wheel at a desktop point through the driver's
// virtual pointer, which lands on whatever window is there.
TEST(DesktopScrollSwayChild, Steps) {
  const char* steps = std::getenv("KIV_DESKTOP_SCROLL_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by DesktopScrollSway as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int lx = 0, ly = 0;
  in >> fixture >> lx >> ly;
  session::detect_wayland_session();
  auto con = sway_container_of(fixture);
  ASSERT_TRUE(con) << "the fixture's window is not in sway's tree";
  ASSERT_TRUE(focus::sway_focus_container(fixture, *con, Clock::now() + 2s));
  auto w = compositor::sway_window_by_id(static_cast<std::int64_t>(*con));
  ASSERT_TRUE(w);
  const int gx = w->x + w->content_x + lx, gy = w->y + w->content_y + ly;
  auto tool = tools::make_scroll_tool(nullptr);
  auto r = test::call_tool(*tool, nlohmann::json{{"scope", "desktop"}, {"x", gx}, {"y", gy}, {"direction", "down"},
                                                 {"amount", 5}, {"by", "page"}});
  ASSERT_FALSE(r.error()) << test::result_text(r);
  // sway's own input is not niri's: a page is as many steps as lines, and
  // the text names the amount asked for.
  EXPECT_EQ(test::result_text(r), "Scrolled desktop down \xC3\x97 5.");
  EXPECT_EQ(test::structured(r).dump(), R"({"scope":"desktop","path":"wayland_desktop","effect":"unverifiable"})");
  EXPECT_EQ(wayland::last_virtual_pointer_position(), std::make_pair(gx, gy));

  // A point on no output is refused before the wheel turns.
  auto off = test::call_tool(*tool, nlohmann::json{{"scope", "desktop"}, {"x", -5000}, {"y", -5000}, {"direction", "up"}});
  EXPECT_TRUE(off.error());
  EXPECT_NE(test::result_text(off).find("is not on a powered monitor"), std::string::npos) << test::result_text(off);
  EXPECT_EQ(wayland::last_virtual_pointer_position(), std::make_pair(gx, gy));
}

// ---- the parent half ------------------------------------------------------

std::optional<test::FoundElement> sway_fixture_element(const std::string& role,
                                                       const std::optional<std::string>& name = std::nullopt) {
  auto app = test::application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().sway_fixture_pid()));
  if (!app) return std::nullopt;
  return test::find_element(app->app.ref, role, name);
}

std::optional<atspi::InterfaceProxy> value_of(const atspi::AtspiObjectRef& ref) {
  auto proxy = atspi::bounded_accessible_proxy(test::connection(), ref);
  if (!proxy.ok()) return std::nullopt;
  auto proxies = atspi::bounded_get_proxies(proxy.value());
  if (!proxies.ok()) return std::nullopt;
  auto value = atspi::bounded_value_proxy(proxies.value());
  if (!value.ok()) return std::nullopt;
  return value.value();
}

// The scroll pane's scroll bar with the largest range: the vertical one.
std::optional<atspi::InterfaceProxy> list_scroll_bar(const atspi::AtspiObjectRef& pane) {
  auto children = atspi::read_children(test::connection(), pane);
  if (!children.ok()) return std::nullopt;
  std::optional<atspi::InterfaceProxy> best;
  double widest = 0;
  for (const auto& child : children.value()) {
    auto proxy = atspi::bounded_accessible_proxy(test::connection(), child);
    if (!proxy.ok()) continue;
    auto role = atspi::bounded_get_role_name(proxy.value());
    if (!role.ok() || role.value() != "scroll bar") continue;
    auto value = value_of(child);
    if (!value) continue;
    auto max = atspi::bounded_value_property(*value, "MaximumValue");
    if (max.ok() && max.value() > widest) widest = max.value(), best = value;
  }
  return best;
}

TEST(ForegroundScrollSway, TheStepFocusesItsExactWindowItselfAndTheListMoves) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto pane = sway_fixture_element("scroll pane");
  ASSERT_TRUE(pane);
  auto list = sway_fixture_element("list box");
  ASSERT_TRUE(list);
  auto first_row = sway_fixture_element("label", std::string("Row 1"));
  ASSERT_TRUE(first_row);
  auto bar = list_scroll_bar(pane->ref);
  ASSERT_TRUE(bar) << "the list's vertical scroll bar";
  ASSERT_TRUE(atspi::bounded_set_current_value(*bar, 0.0).ok());
  // GTK on sway reports window-relative extents: the window pixels the
  // Wayland roads take.
  auto l = test::screen_extents(list->ref);
  ASSERT_TRUE(l);
  std::optional<atspi::Extents> row_before;
  for (int i = 0; i < 50 && !row_before; ++i) {
    auto v = atspi::bounded_value_property(*bar, "CurrentValue");
    if (v.ok() && v.value() == 0.0) row_before = test::screen_extents(first_row->ref);
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(row_before);

  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << l->x + l->width / 2 << ' ' << l->y + std::min(l->height / 2, 60);
  auto [status, output] =
      test::run_self_in_sway_session("ForegroundScrollSwayChild.Steps", {"KIV_FG_SCROLL_STEPS=" + steps.str()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;

  // The list moved down: the bar's value grew and the first row went up.
  double after = 0;
  for (int i = 0; i < 100; ++i) {
    auto v = atspi::bounded_value_property(*bar, "CurrentValue");
    if (v.ok()) after = v.value();
    if (after > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(after, 0.0);
  auto row_after = test::screen_extents(first_row->ref);
  ASSERT_TRUE(row_after);
  EXPECT_LT(row_after->y, row_before->y);
  atspi::bounded_set_current_value(*bar, 0.0);
}

TEST(DesktopScrollSway, TheListUnderTheDesktopPointMoves) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto pane = sway_fixture_element("scroll pane");
  ASSERT_TRUE(pane);
  auto list = sway_fixture_element("list box");
  ASSERT_TRUE(list);
  auto bar = list_scroll_bar(pane->ref);
  ASSERT_TRUE(bar) << "the list's vertical scroll bar";
  ASSERT_TRUE(atspi::bounded_set_current_value(*bar, 0.0).ok());
  auto l = test::screen_extents(list->ref);
  ASSERT_TRUE(l);
  for (int i = 0; i < 50; ++i) {
    auto v = atspi::bounded_value_property(*bar, "CurrentValue");
    if (v.ok() && v.value() == 0.0) break;
    std::this_thread::sleep_for(20ms);
  }

  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << l->x + l->width / 2 << ' ' << l->y + std::min(l->height / 2, 60);
  auto [status, output] =
      test::run_self_in_sway_session("DesktopScrollSwayChild.Steps", {"KIV_DESKTOP_SCROLL_STEPS=" + steps.str()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;

  double after = 0;
  for (int i = 0; i < 100; ++i) {
    auto v = atspi::bounded_value_property(*bar, "CurrentValue");
    if (v.ok()) after = v.value();
    if (after > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(after, 0.0);
  atspi::bounded_set_current_value(*bar, 0.0);
}

}  // namespace
}  // namespace kiv::platform
