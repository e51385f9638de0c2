// The exact foreground run's Sway route on real headless sway: the GTK
// fixture is the target, a foot terminal of the test's own is the person's
// window. Sway's own focus is read back over its IPC after each run.
//
// sway's IPC only talks to its own user, so the steps run in a child
// process of this test binary (FgwalkSwayRouteChild, which does nothing
// unless its environment names the fixture).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "compositor/sway_ipc.hpp"
#include "focus/compositor_sway.hpp"
#include "focus/exact_foreground.hpp"
#include "focus/interaction_lock.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"

extern char** environ;

namespace kiv::platform::focus {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

pid_t start_person_terminal() {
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

std::optional<SwayFocusedWindow> focused_now() {
  auto f = sway_window_records(Clock::now() + 1s);
  if (!f || !*f) return std::nullopt;
  return **f;
}

bool same(const std::optional<ForegroundTarget>& a, const ForegroundTarget& b) {
  return a && a->pid == b.pid && a->window == b.window;
}

TEST(FgwalkSwayRouteChild, Steps) {
  const char* fixture_env = std::getenv("KIV_FGWALK_SWAY_FIXTURE");
  if (fixture_env == nullptr) GTEST_SKIP() << "run by FgwalkSwayRoute as sway's user";
  const pid_t fixture = static_cast<pid_t>(std::atoi(fixture_env));
  session::detect_wayland_session();
  auto con = test::sway_container_of(fixture);
  ASSERT_TRUE(con) << "the fixture's window is not in sway's tree";
  const ForegroundTarget target{fixture, *con};
  const SwayFocusedWindow target_focus{fixture, *con};
  const pid_t foot = start_person_terminal();
  ASSERT_GT(foot, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{foot};
  auto foot_con = test::sway_container_of(foot);
  ASSERT_TRUE(foot_con);
  auto moved = compositor::sway_ipc_request(
      0, "[con_id=" + std::to_string(*foot_con) + "] move container to workspace kivfgwalk", Clock::now() + 2s);
  ASSERT_TRUE(moved) << moved.error().message();
  const SwayFocusedWindow person{foot, *foot_con};

  // The person's window has the focus: the target gets it for the body,
  // published as the thread's foreground target, then the person gets it
  // back. A nested run for the same target neither waits for the lock nor
  // frees it, and puts the outer target back.
  {
    ASSERT_TRUE(sway_focus_container(foot, *foot_con, Clock::now() + 2s));
    session::ActionScope scope(8s);
    int ran = 0;
    std::optional<SwayFocusedWindow> seen;
    bool published = false, nested_ok = false, still_held = false, put_back = false;
    ForegroundBody body;
    body.action = [&]() -> Result<Done> {
      ++ran;
      seen = focused_now();
      published = same(current_foreground_target(), target);
      ForegroundBody inner;
      inner.action = []() -> Result<Done> { return Done{}; };
      nested_ok = static_cast<bool>(run_in_exact_foreground(target, inner));
      still_held = interaction_lock_held_here();
      put_back = same(current_foreground_target(), target);
      return Done{};
    };
    auto run = run_in_exact_foreground(target, body);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(seen, target_focus);
    EXPECT_TRUE(published);
    EXPECT_TRUE(nested_ok);
    EXPECT_TRUE(still_held);
    EXPECT_TRUE(put_back);
    EXPECT_FALSE(run->restore_warning) << *run->restore_warning;
    EXPECT_EQ(focused_now(), person);
    EXPECT_FALSE(current_foreground_target());
    EXPECT_FALSE(interaction_lock_held_here());
  }

  // A failed body: its error alone, and the person's focus back.
  {
    ASSERT_EQ(focused_now(), person);
    session::ActionScope scope(8s);
    ForegroundBody body;
    body.action = []() -> Result<Done> { return fail("the keys could not be sent"); };
    auto run = run_in_exact_foreground(target, body);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "the keys could not be sent");
    EXPECT_EQ(focused_now(), person);
    EXPECT_FALSE(current_foreground_target());
  }

  // No window focused (an empty workspace): the target is focused, the body
  // runs, and there is nothing to give back.
  {
    auto empty = compositor::sway_ipc_request(0, "workspace kivfgwalkempty", Clock::now() + 2s);
    ASSERT_TRUE(empty) << empty.error().message();
    ASSERT_FALSE(focused_now());
    session::ActionScope scope(8s);
    int ran = 0;
    ForegroundBody body;
    body.action = [&]() -> Result<Done> {
      ++ran;
      return Done{};
    };
    auto run = run_in_exact_foreground(target, body);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(focused_now(), target_focus);
  }

  // The target already holds the focus: the body runs once in place.
  {
    ASSERT_EQ(focused_now(), target_focus);
    session::ActionScope scope(8s);
    int ran = 0;
    ForegroundBody body;
    body.action = [&]() -> Result<Done> {
      ++ran;
      return Done{};
    };
    auto run = run_in_exact_foreground(target, body);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(focused_now(), target_focus);
  }

  // Refusals before anything is focused, the focus left where it was.
  {
    ASSERT_TRUE(sway_focus_container(foot, *foot_con, Clock::now() + 2s));
    session::ActionScope scope(8s);
    struct Case {
      const char* name;
      ForegroundTarget target;
      std::string message;
    } cases[] = {
        {"the window of another process", {fixture + 1, *con},
         "foreground_unavailable: the exact target identity was not observed"},
        {"a window no adapter knows", {fixture, 999999},
         "foreground_unavailable: no trusted Wayland compositor adapter can confirm exact target window 999999 "
         "for pid " +
             std::to_string(fixture) + "; no global keyboard input was sent"},
    };
    for (const auto& c : cases) {
      bool ran = false;
      ForegroundBody body;
      body.action = [&]() -> Result<Done> {
        ran = true;
        return Done{};
      };
      auto run = run_in_exact_foreground(c.target, body);
      ASSERT_FALSE(run) << c.name;
      EXPECT_EQ(run.error().message(), c.message) << c.name;
      EXPECT_FALSE(ran) << c.name;
      EXPECT_EQ(focused_now(), person) << c.name;
      EXPECT_FALSE(current_foreground_target()) << c.name;
    }
  }
  // Leave the fixture's workspace showing for the tests that follow.
  EXPECT_TRUE(sway_focus_container(fixture, *con, Clock::now() + 2s));
}

TEST(FgwalkSwayRoute, FocusIsLentToTheExactWindowAndGivenBack) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  auto [status, output] = test::run_self_in_sway_session(
      "FgwalkSwayRouteChild.Steps", {"KIV_FGWALK_SWAY_FIXTURE=" + std::to_string(desk.sway_fixture_pid())});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform::focus
