// Native Wayland input on real headless sway: a click, a key chord, typed
// text and the wheel go to the GTK fixture through the guarded compositor run
// (the fixture focused and confirmed in sway's tree, the pointer placed on the
// widget measured over AT-SPI, the person's prior window focused again
// afterwards); targets that cannot be proved get nothing.
//
// sway's IPC only talks to its own user, so the input half runs in a child
// process of this test binary, started as sway's user (the WaylandSwayChild
// test, which does nothing unless its environment names the steps); this
// process measures the widgets over the accessibility bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/foreground_scroll_task.hpp"
#include "atspi/native/bounded.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/compositor_sway.hpp"
#include "input/wayland_pointer.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "wayland/virtual_pointer.hpp"
#include "sway_child.hpp"

extern char** environ;

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

// ---- the child half: runs as sway's user -------------------------------

std::optional<std::uint64_t> container_of(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto windows = compositor::sway_windows(Clock::now() + 1s);
    if (windows)
      for (const auto& w : *windows)
        if (w.pid == pid && w.width > 0) return static_cast<std::uint64_t>(w.id);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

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

TEST(WaylandSwayChild, Steps) {
  const char* steps = std::getenv("KIV_WAYLAND_INPUT_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by WaylandSwayInput as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int bx = 0, by = 0, ex = 0, ey = 0, lx = 0, ly = 0;
  in >> fixture >> bx >> by >> ex >> ey >> lx >> ly;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto con = container_of(fixture);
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
  auto foot_con = container_of(foot);
  ASSERT_TRUE(foot_con);
  // The person's window lives on a workspace of its own, so the fixture keeps
  // the size (and widget places) it had when this test's parent measured it.
  auto moved = compositor::sway_ipc_request(
      0, "[con_id=" + std::to_string(*foot_con) + "] move container to workspace kivperson", Clock::now() + 2s);
  ASSERT_TRUE(moved) << moved.error().message();
  const focus::SwayFocusedWindow person{foot, *foot_con};
  ASSERT_TRUE(focus::sway_focus_container(foot, *foot_con, Clock::now() + 2s));

  // A target whose pid does not match sway's record, and a window sway does
  // not have, get nothing: the action never runs.
  bool ran = false;
  auto mark = [&]() -> Result<Done> {
    ran = true;
    return Done{};
  };
  auto wrong_pid = focus::run_compositor_focus_guard({fixture + 1, *con}, mark);
  ASSERT_FALSE(wrong_pid);
  EXPECT_EQ(wrong_pid.error().message(), "foreground_unavailable: the exact target identity was not observed");
  auto unknown = focus::run_compositor_focus_guard({fixture, 999999}, mark);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "foreground_unavailable: no trusted Wayland compositor adapter can confirm exact target window 999999 for "
            "pid " + std::to_string(fixture) + "; no global keyboard input was sent");
  EXPECT_FALSE(ran);
  EXPECT_EQ(focused_now(), person);

  // The click on the button, then focus back on the person's window.
  {
    session::ActionScope scope(10s);
    auto click = input::wayland_coordinate_click(static_cast<std::uint32_t>(fixture), *con, bx, by, 1, 1, {}, true);
    ASSERT_TRUE(click) << click.error().message();
    // The pointer went to the button's middle on the desktop: the
    // container's content origin plus the window point.
    auto w = compositor::sway_window_by_id(static_cast<std::int64_t>(*con));
    ASSERT_TRUE(w && click->screen_point);
    EXPECT_EQ(*click->screen_point, std::make_pair(w->x + w->content_x + bx, w->y + w->content_y + by));
    EXPECT_EQ(wayland::last_virtual_pointer_position(), click->screen_point);
    EXPECT_EQ(click->route, "wayland_activate");
    EXPECT_FALSE(click->restore_warning) << *click->restore_warning;
  }
  EXPECT_EQ(focused_now(), person);

  // Without foreground delivery nothing is sent; modifiers are refused.
  auto background = input::wayland_coordinate_click(static_cast<std::uint32_t>(fixture), *con, bx, by, 1, 1, {}, false);
  ASSERT_TRUE(background);
  EXPECT_EQ(background->route, "background_unavailable");
  auto modified =
      input::wayland_coordinate_click(static_cast<std::uint32_t>(fixture), *con, bx, by, 1, 1, {"ctrl"}, true);
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().message().rfind("modified coordinate clicks are unavailable on native Wayland", 0), 0u);

  // The entry: clicked into, its text selected with ctrl+a and replaced by
  // typed text (accents and a symbol through a keymap made for the text).
  {
    session::ActionScope scope(20s);
    auto into = input::wayland_coordinate_click(static_cast<std::uint32_t>(fixture), *con, ex, ey, 1, 1, {}, true);
    ASSERT_TRUE(into) << into.error().message();
    auto select = input::wayland_foreground_keys(static_cast<std::uint32_t>(fixture), *con, {"ctrl", "a"});
    ASSERT_TRUE(select) << select.error().message();
    auto typed = input::wayland_foreground_type(static_cast<std::uint32_t>(fixture), *con, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 1");
    ASSERT_TRUE(typed) << typed.error().message();
    EXPECT_FALSE(typed->restore_warning);
  }
  EXPECT_EQ(focused_now(), person);

  // The wheel over the list.
  {
    actions::ForegroundScrollTask task{session::new_action_scope(10s), static_cast<std::uint32_t>(fixture), *con,
                                       std::make_pair(lx, ly), "down", 5};
    auto scrolled = actions::run_foreground_scroll_task(std::move(task));
    ASSERT_TRUE(scrolled) << scrolled.error().message();
  }
  EXPECT_EQ(focused_now(), person);
  // Leave the fixture's workspace showing for the tests that follow.
  EXPECT_TRUE(focus::sway_focus_container(fixture, *con, Clock::now() + 2s));
}

// ---- the parent half ------------------------------------------------------

// Runs the child half as sway's user; its exit status and output.
std::pair<int, std::string> run_child_as_sway_user(const std::string& steps) {
  return test::run_self_in_sway_session("WaylandSwayChild.Steps", {"KIV_WAYLAND_INPUT_STEPS=" + steps});
}

std::optional<test::FoundElement> sway_fixture_element(const std::string& role,
                                                       const std::optional<std::string>& name = std::nullopt) {
  auto app = test::application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().sway_fixture_pid()));
  if (!app) return std::nullopt;
  return test::find_element(app->app.ref, role, name);
}

TEST(WaylandSwayInput, ClickKeysTextAndWheelGoThroughTheConfirmedWindowAndTheFocusComesBack) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto button = sway_fixture_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto entry = sway_fixture_element("text");
  ASSERT_TRUE(entry);
  // GTK on sway reports window-relative extents: exactly the window pixels
  // the Wayland roads take.
  auto b = test::screen_extents(button->ref);
  auto e = test::screen_extents(entry->ref);
  ASSERT_TRUE(b && e);
  auto list = sway_fixture_element("list box");
  ASSERT_TRUE(list);
  auto l = test::screen_extents(list->ref);
  ASSERT_TRUE(l);
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << b->x + b->width / 2 << ' ' << b->y + b->height / 2 << ' '
        << e->x + e->width / 2 << ' ' << e->y + e->height / 2 << ' ' << l->x + l->width / 2 << ' '
        << l->y + std::min(l->height / 2, 100);
  auto [status, output] = run_child_as_sway_user(steps.str());
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform
