// The exact-target foreground interaction on Xvfb + openbox, as the consent
// click and the browser set-up use it: after the body, the person's focus
// is given back only once the windows the input opened or closed were
// waited for; the window list is read back, not assumed.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "browser/setup_keys.hpp"
#include "desktop_support.hpp"
#include "focus/exact_foreground.hpp"
#include "focus/x11_focus.hpp"
#include "focus/x11_restore.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::focus {
namespace {

using namespace std::chrono_literals;

std::optional<std::uint32_t> active_window() {
  auto s = read_x11_focus_state();
  return s ? s->active : std::nullopt;
}

std::optional<std::uint64_t> window_titled(const std::string& title) {
  for (const auto& w : x11::x11_list_windows(std::nullopt))
    if (w.title == title && w.is_on_screen) return w.window_id;
  return std::nullopt;
}

class ExactForeground : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::x11_fixture_desktop());
    auto conn = x11::XConnection::open();
    ASSERT_TRUE(conn) << conn.error().message();
    person_ = test::open_person_window(*conn, {5, 5});
    ASSERT_NE(person_, 0u);
  }
  void TearDown() override {
    auto& desk = kiv::testing::shared_desktop();
    (void)desk.fixture_command("close Fgwalk Dialog");
    (void)desk.fixture_command("close Person");
  }
  ForegroundTarget fixture() const {
    auto& desk = kiv::testing::shared_desktop();
    return {static_cast<std::int32_t>(desk.fixture_pid()), desk.fixture_xid()};
  }
  std::uint32_t person_ = 0;
};

TEST_F(ExactForeground, AWindowTheInputOpensIsSeenBeforeTheRunEnds) {
  session::ActionScope scope(8s);
  std::optional<std::uint32_t> seen;
  ForegroundBody body;
  body.action = [&]() -> Result<Done> {
    seen = active_window();
    // The input's effect: the target's process opens a window of its own.
    if (!kiv::testing::shared_desktop().fixture_command("open Fgwalk Dialog")) return fail("the fixture did not open");
    return Done{};
  };
  auto run = run_in_exact_foreground(fixture(), body);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(seen, fixture().window) << "the body runs with the exact target active";
  // The wait ran and saw the new window before the restore.
  ASSERT_TRUE(run->window_change);
  ASSERT_TRUE(run->window_change->description);
  EXPECT_EQ(run->window_change->description->rfind("appeared: ", 0), 0u) << *run->window_change->description;
  EXPECT_NE(run->window_change->description->find("Fgwalk Dialog"), std::string::npos)
      << *run->window_change->description;
  EXPECT_TRUE(window_titled("Fgwalk Dialog"));
}

TEST_F(ExactForeground, WithoutAChangeTheWaitRunsOutAndTheFocusComesBack) {
  kiv::testing::ScopedEnv timeout("KIV_DRIVER_WINDOW_CHANGE_TIMEOUT_MS", "300");
  session::ActionScope scope(8s);
  const auto start = std::chrono::steady_clock::now();
  ForegroundBody body;
  body.action = []() -> Result<Done> { return Done{}; };
  auto run = run_in_exact_foreground(fixture(), body);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->window_change);
  EXPECT_FALSE(run->window_change->description) << *run->window_change->description;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "the wait ran its whole watch";
  ASSERT_TRUE(run->focus);
  EXPECT_TRUE(run->focus->focus_changed);
  // A restore that did not take is said as a warning, never as success.
  if (!run->restore_warning) {
    EXPECT_TRUE(run->focus->focus_restored) << describe_focus_changes(*run->focus);
    EXPECT_TRUE(test::eventually([&] { return active_window() == person_; }));
  }
}

TEST_F(ExactForeground, AFailedBodyGivesItsErrorFirst) {
  session::ActionScope scope(8s);
  ForegroundBody body;
  body.action = []() -> Result<Done> { return fail("the click could not be sent"); };
  auto run = run_in_exact_foreground(fixture(), body);
  ASSERT_FALSE(run);
  const auto& message = run.error().message();
  // The body's error first; a restore that failed under load may follow it.
  EXPECT_EQ(message.rfind("the click could not be sent", 0), 0u) << message;
  if (message != "the click could not be sent")
    EXPECT_EQ(message.rfind("the click could not be sent; the prior focus also could not be restored: ", 0), 0u)
        << message;
}

TEST_F(ExactForeground, AnUnprovenTargetGetsNoInput) {
  session::ActionScope scope(8s);
  bool ran = false;
  ForegroundBody body;
  body.action = [&]() -> Result<Done> {
    ran = true;
    return Done{};
  };
  // A window id that no client owns: the activation is never honoured.
  auto run = run_in_exact_foreground({1, 0x3fffff}, body, {std::nullopt, 200ms, false});
  ASSERT_FALSE(run);
  EXPECT_FALSE(ran);
  const std::string refused = "foreground_unavailable: window 0x3fffff did not become the active, focused";
  EXPECT_EQ(run.error().message().rfind(refused, 0), 0u)
      << run.error().message();
  EXPECT_EQ(active_window(), person_);
}

// The browser set-up's key bodies take the same run: on the exact target,
// and the wait runs its whole watch when the keys open nothing.
TEST_F(ExactForeground, TheSetupKeyBodiesTakeTheSameRun) {
  kiv::testing::ScopedEnv timeout("KIV_DRIVER_WINDOW_CHANGE_TIMEOUT_MS", "400");
  session::ActionScope scope(8s);
  std::optional<std::uint32_t> seen;
  const auto start = std::chrono::steady_clock::now();
  auto out = browser::run_setup_keys_in_foreground(static_cast<std::uint32_t>(fixture().pid), fixture().window,
                                                   [&]() -> Result<Done> {
                                                     seen = active_window();
                                                     return Done{};
                                                   });
  EXPECT_FALSE(out) << *out;
  EXPECT_EQ(seen, fixture().window);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  auto failed = browser::run_setup_keys_in_foreground(static_cast<std::uint32_t>(fixture().pid), fixture().window,
                                                      []() -> Result<Done> { return fail("ctrl+t was not sent"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind("ctrl+t was not sent", 0), 0u) << *failed;
}

}  // namespace
}  // namespace kiv::platform::focus
