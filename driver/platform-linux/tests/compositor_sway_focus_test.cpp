// The Sway focus adapter: the reading of command replies, and focus moved
// and confirmed between two real windows on headless sway (the GTK fixture
// and a foot terminal of the test's own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sway_child.hpp"
#include "compositor/sway_ipc.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/testing/desktop.hpp"

extern char** environ;

namespace kiv::platform::focus {
namespace {

using test::sway_container_of;

using namespace std::chrono_literals;
using compositor::Clock;

TEST(SwayFocusReply, EveryCommandMustHaveRun) {
  const std::string cmd = "[con_id=7] focus";
  struct Case {
    std::string payload;
    std::optional<std::string> problem;
  } cases[] = {
      {R"([{"success":true}])", std::nullopt},
      {R"([{"success":true,"error":null,"extra":1}])", std::nullopt},
      {"[]", "Sway ran no command for `[con_id=7] focus`"},
      {R"([{"success":false,"error":null}])", "Sway refused `[con_id=7] focus`: no reason given"},
      {R"([{"success":false}])", "Sway refused `[con_id=7] focus`: no reason given"},
      {R"([{"success":true},{"success":false,"error":"No matching node"}])",
       "Sway refused `[con_id=7] focus`: No matching node"},
  };
  for (const auto& c : cases) EXPECT_EQ(sway_command_reply_problem(cmd, c.payload), c.problem) << c.payload;
  // Malformed replies: bad JSON, wrong types, a missing success, a key given
  // twice, trailing characters.
  for (const char* bad : {"{", R"({"success":true})", R"([{"success":"yes"}])", R"([{"error":"x"}])",
                          R"([{"success":true,"success":false}])", R"([{"success":true}] x)", R"([5])"}) {
    auto problem = sway_command_reply_problem(cmd, bad);
    ASSERT_TRUE(problem) << bad;
    EXPECT_EQ(problem->rfind("invalid Sway command reply", 0), 0u) << bad << ": " << *problem;
  }
}

// How long a focus change may take to be shown: the configured transaction
// timeout (the last valid setting), else Sway's 200 ms.
TEST(SwayFocusReply, TheTransactionTimeoutComesFromTheConfig) {
  struct Case {
    const char* reply;
    int ms;
  } cases[] = {
      {R"({"config":"xwayland disable\n"})", 200},
      {R"({"config":"txn_timeout 350\nxwayland disable\n"})", 350},
      {R"({"config":"txn_timeout 350\n  txn_timeout 90\n"})", 90},
      {R"({"config":"txn_timeout 90\ntxn_timeout soon\ntxn_timeout 0\n"})", 90},
      {R"({"config":"# txn_timeout 900\n"})", 200},
      {R"({"error":"no config"})", 200},
      {"not json", 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sway_transaction_timeout(c.reply), std::chrono::milliseconds(c.ms)) << c.reply;
}

// The container of `pid`'s window, waiting up to 10 s for it to map.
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

// The adapter against the real compositor; 0 when every step holds, else
// the number of the step that failed. Runs as Sway's own user: the IPC
// client talks only to a compositor of its own user.
int focus_round_trip(pid_t fixture_pid) {
  auto fixture = sway_container_of(fixture_pid);
  if (!fixture) return 10;
  const pid_t foot_pid = start_foot();
  if (foot_pid <= 0) return 11;
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{foot_pid};
  auto foot = sway_container_of(foot_pid);
  if (!foot) return 12;
  // The prior focus, then the target focused and confirmed, then back.
  if (!sway_focus_container(foot_pid, *foot, Clock::now() + 2s)) return 13;
  auto prior = sway_window_records(Clock::now() + 1s);
  if (!prior || *prior != SwayFocusedWindow{foot_pid, *foot}) return 14;
  if (!sway_focus_container(fixture_pid, *fixture, Clock::now() + 2s)) return 15;
  auto now = sway_window_records(Clock::now() + 1s);
  if (!now || *now != SwayFocusedWindow{fixture_pid, *fixture}) return 16;
  if (!sway_focus_container(foot_pid, *foot, Clock::now() + 2s)) return 17;
  if (*sway_window_records(Clock::now() + 1s) != *prior) return 18;
  // The right container under another pid never confirms.
  auto wrong = sway_focus_container(fixture_pid + 100000, *fixture, Clock::now() + 300ms);
  if (wrong || wrong.error().message() != "Sway did not confirm focus on exact container " + std::to_string(*fixture))
    return 19;
  // A container Sway does not have is refused, with Sway's reason.
  auto missing = sway_focus_container(fixture_pid, 999999, Clock::now() + 1s);
  if (missing || missing.error().message().rfind(
                     "Sway refused to focus exact container 999999: Sway refused `[con_id=999999] focus`: ", 0) != 0)
    return 20;
  return 0;
}

TEST(SwayFocus, FocusMovesToTheExactContainerAndIsConfirmedInTheTree) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  const std::string display = desk.wayland_display(), sock = desk.swaysock(), runtime = desk.sway_runtime_dir();
  const uid_t uid = desk.sway_uid();
  const pid_t fixture = desk.sway_fixture_pid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    ::setenv("SWAYSOCK", sock.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    ::_exit(focus_round_trip(fixture));
  }
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the focus round trip did not finish in 30 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (see focus_round_trip)";
}

}  // namespace
}  // namespace kiv::platform::focus
