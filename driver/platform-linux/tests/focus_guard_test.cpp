// The guarded foreground run on Xvfb + openbox: the fixture is the target,
// another process's window holds the person's focus and must get it back.
#include <gtest/gtest.h>

#include "desktop_support.hpp"
#include "focus/focus_guard.hpp"
#include "focus/x11_focus.hpp"
#include "focus/x11_restore.hpp"
#include "process_probe_support.hpp"
#include "session/action_deadline.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::focus {
namespace {

using namespace std::chrono_literals;

std::optional<std::uint32_t> active_window() {
  auto s = read_x11_focus_state();
  return s ? s->active : std::nullopt;
}

// Another application's window (the person's), made active.
class PersonWindow {
 public:
  PersonWindow() : file_(kiv::testing::shared_desktop().root_dir() + "/person-" + std::to_string(::getpid())),
                   app_("export NO_AT_BRIDGE=1; exec /usr/bin/python3 " KIV_PLATFORM_TEST_DIR "/terminal_fixture.py " + file_) {
    const auto pid = static_cast<std::uint32_t>(app_.pid());
    test::eventually(
        [&] {
          auto w = x11::x11_list_windows(pid);
          if (!w.empty()) window_ = static_cast<std::uint32_t>(w.front().window_id);
          return window_ != 0;
        },
        15s);
  }
  ~PersonWindow() { std::remove(file_.c_str()); }
  std::uint32_t window() const { return window_; }
  bool activate() const {
    request_window_activation(window_);
    return test::eventually([&] { return active_window() == window_; });
  }

 private:
  std::string file_;
  test::ShellChild app_;
  std::uint32_t window_ = 0;
};

class FocusGuard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::x11_fixture_desktop()); }
  ForegroundTarget fixture() const {
    auto& desk = kiv::testing::shared_desktop();
    return {static_cast<std::int32_t>(desk.fixture_pid()), desk.fixture_xid()};
  }
};

TEST_F(FocusGuard, ActivatesTheTargetAndGivesTheFocusBack) {
  PersonWindow person;
  ASSERT_NE(person.window(), 0u);
  ASSERT_TRUE(person.activate());
  session::ActionScope scope(5s);
  std::optional<std::uint32_t> seen;
  auto run = run_x11_focus_guard(fixture(), {}, [&]() -> Result<Done> {
    seen = active_window();
    return Done{};
  });
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(seen, fixture().window);
  ASSERT_TRUE(run->focus);
  EXPECT_TRUE(run->focus->focus_changed);
  EXPECT_TRUE(run->focus->focus_restored) << describe_focus_changes(*run->focus);
  EXPECT_EQ(focus_outcome_word(*run->focus), "restored");
  EXPECT_FALSE(run->restore_warning);
  EXPECT_EQ(active_window(), person.window());
}

TEST_F(FocusGuard, AnActionErrorStillRestoresAndComesFirst) {
  PersonWindow person;
  ASSERT_TRUE(person.activate());
  session::ActionScope scope(5s);
  auto run = run_x11_focus_guard(fixture(), {}, []() -> Result<Done> { return fail("the key could not be sent"); });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "the key could not be sent");
  EXPECT_EQ(active_window(), person.window());
}

TEST_F(FocusGuard, ThePriorWindowClosedDuringTheAction) {
  auto& desk = kiv::testing::shared_desktop();
  std::string answer;
  ASSERT_TRUE(desk.fixture_command("open Guard Prior", kiv::testing::Fixture::x11, &answer));
  const auto prior = static_cast<std::uint32_t>(std::stoul(answer.substr(answer.rfind(' ') + 1)));
  request_window_activation(prior);
  ASSERT_TRUE(test::eventually([&] { return active_window() == prior; }));
  session::ActionScope scope(5s);
  auto run = run_x11_focus_guard(fixture(), {}, [&]() -> Result<Done> {
    if (!desk.fixture_command("close Guard Prior")) return fail("close failed");
    test::eventually([&] {
      auto p = X11FocusProbe::open();
      return p && !(*p)->is_viewable(prior);
    });
    return Done{};
  });
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->focus);
  EXPECT_EQ(run->focus->window_closed, prior);
  EXPECT_EQ(focus_outcome_word(*run->focus), "window_closed");
  EXPECT_FALSE(run->restore_warning);
}

TEST_F(FocusGuard, AnUnprovenTargetGetsNoInput) {
  PersonWindow person;
  ASSERT_TRUE(person.activate());
  session::ActionScope scope(5s);
  bool ran = false;
  GuardOptions options;
  options.probe.timeout = 200ms;
  // A window id that no client owns: the activation is never honoured.
  auto run = run_x11_focus_guard({1, 0x3fffff}, options, [&]() -> Result<Done> {
    ran = true;
    return Done{};
  });
  ASSERT_FALSE(run);
  EXPECT_FALSE(ran);
  EXPECT_EQ(run.error().message().rfind("foreground_unavailable: window 0x3fffff did not become the active, focused "
                                        "window within 200ms (active=0x",
                                        0),
            0u)
      << run.error().message();
  EXPECT_EQ(active_window(), person.window());
}

TEST_F(FocusGuard, AHungProofIsBoundedAndSendsNothing) {
  session::ActionScope scope(5s);
  GuardOptions options;
  options.probe.timeout = 100ms;
  options.proof = [](auto, auto, auto, auto) -> Result<X11ProofAnswer> {
    std::this_thread::sleep_for(3s);
    return X11ProofAnswer{};
  };
  bool ran = false;
  auto run = run_x11_focus_guard(fixture(), options, [&]() -> Result<Done> {
    ran = true;
    return Done{};
  });
  ASSERT_FALSE(run);
  EXPECT_FALSE(ran);
  EXPECT_EQ(run.error().message().rfind("foreground_timeout: the X server did not answer the activation of window 0x", 0),
            0u)
      << run.error().message();
}

}  // namespace
}  // namespace kiv::platform::focus
