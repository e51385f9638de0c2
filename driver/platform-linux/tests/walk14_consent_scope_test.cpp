// The browser consent click carries its caller's action: the narrowed
// context follows the caller's cancel (waits end, the send gate shuts) while
// ending no later than the attempt; and through the browser set-up's own
// desktop, a cancelled caller gets no click on the alert, while a live one
// does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <thread>

#include "actions/consent_allow_click.hpp"
#include "browser/setup_ui.hpp"
#include "desktop_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "session/narrowed_scope.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using session::Clock;

TEST(WalkNarrowedContext, NarrowsAndFollowsTheCaller) {
  // An outer action that ends first is carried as it is.
  auto short_outer = session::new_action_scope(1s);
  {
    session::NarrowedContext n(short_outer, Clock::now() + 10s);
    EXPECT_EQ(n.context(), short_outer);
  }
  EXPECT_FALSE(short_outer->cancelled());

  // Without an outer action the context is the step's own.
  const auto until = Clock::now() + 3s;
  {
    session::NarrowedContext n(nullptr, until);
    EXPECT_EQ(n.context()->deadline, until);
    EXPECT_FALSE(n.context()->cancelled());
  }

  // A cancelled caller leaves nothing to run on.
  auto cancelled = session::new_action_scope(60s);
  session::cancel_action_io(*cancelled);
  {
    session::NarrowedContext n(cancelled, Clock::now() + 5s);
    EXPECT_TRUE(n.context()->cancelled());
  }

  // A later caller is narrowed, and its cancel reaches the step: a wait ends
  // early and the send gate refuses.
  auto outer = session::new_action_scope(60s);
  {
    const auto step_deadline = Clock::now() + 20s;
    session::NarrowedContext n(outer, step_deadline);
    ASSERT_NE(n.context(), outer);
    EXPECT_EQ(n.context()->deadline, step_deadline);
    auto previous = session::enter_action_scope(n.context());
    EXPECT_TRUE(session::acquire_send_permit());
    std::thread canceller([outer] {
      std::this_thread::sleep_for(150ms);
      session::cancel_action_io(*outer);
    });
    const auto start = Clock::now();
    session::sleep_within_action(15s);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(n.context()->cancelled());
    EXPECT_FALSE(session::acquire_send_permit());
    canceller.join();
    session::exit_action_scope(std::move(previous));
  }

  // Ending the step leaves a live caller live.
  auto live = session::new_action_scope(60s);
  { session::NarrowedContext n(live, Clock::now() + 5s); }
  EXPECT_FALSE(live->cancelled());
}

// A window of our own shaped like the browser's alert.
class AlertApp {
 public:
  AlertApp(int x, int y)
      : child_("GDK_BACKEND=x11 GSETTINGS_BACKEND=memory exec /usr/bin/python3 " +
               std::string(KIV_PLATFORM_TEST_DIR) + "/consent_alert_fixture.py alert " + std::to_string(x) + " " +
               std::to_string(y) + " >/dev/null 2>&1") {
    started_ = eventually([&] { return window() != 0 && application_of(pid()).has_value(); }, 15s);
  }
  bool started() const { return started_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  std::uint64_t window() const {
    for (const auto& w : x11::x11_list_windows(pid()))
      if (w.title.rfind("consent=", 0) == 0) return w.window_id;
    return 0;
  }
  std::string pressed() const {
    for (const auto& w : x11::x11_list_windows(pid()))
      if (w.title.rfind("consent=", 0) == 0) return w.title.substr(8);
    return "";
  }

 private:
  ShellChild child_;
  bool started_ = false;
};

TEST(WalkConsentScope, ACancelledCallerGetsNoClick) {
  ASSERT_TRUE(x11_fixture_desktop());
  AlertApp app(80, 360);
  ASSERT_TRUE(app.started()) << kiv::testing::shared_desktop().log("fixture");
  const auto desk = browser::default_setup_desktop();
  ASSERT_TRUE(desk.foreground_allow);

  // Cancelled before the click task starts.
  {
    auto caller = session::new_action_scope(60s);
    auto previous = session::enter_action_scope(caller);
    session::cancel_action_io(*caller);
    auto out = desk.foreground_allow(app.pid(), app.window(), Clock::now() + 20s);
    session::exit_action_scope(std::move(previous));
    ASSERT_TRUE(out.has_value());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.pressed(), "none");
  }

  // Cancelled while the task brings the window forward.
  {
    auto conn = x11::XConnection::open();
    ASSERT_TRUE(conn);
    // Another window holds the focus first, so the alert becoming active is
    // the task's own doing.
    const auto other = static_cast<xcb_window_t>(kiv::testing::shared_desktop().fixture_xid());
    ASSERT_TRUE(x11::request_window_activation(*conn, other, x11::root_active_window(*conn).value_or(0),
                                               Clock::now() + 1s));
    ASSERT_TRUE(eventually([&] { return x11::root_active_window(*conn) == other; }, 5s));
    auto caller = session::new_action_scope(60s);
    auto previous = session::enter_action_scope(caller);
    std::thread canceller([&] {
      eventually([&] { return x11::root_active_window(*conn) == app.window(); }, 10s);
      session::cancel_action_io(*caller);
    });
    auto out = desk.foreground_allow(app.pid(), app.window(), Clock::now() + 20s);
    canceller.join();
    session::exit_action_scope(std::move(previous));
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(out && !out->empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.pressed(), "none");
  }

  // A live caller's click goes through.
  auto caller = session::new_action_scope(60s);
  auto previous = session::enter_action_scope(caller);
  auto out = desk.foreground_allow(app.pid(), app.window(), Clock::now() + 20s);
  EXPECT_EQ(session::current_action_context(), caller);
  session::exit_action_scope(std::move(previous));
  EXPECT_FALSE(out.has_value()) << *out;
  EXPECT_TRUE(eventually([&] { return app.pressed() == "Allow"; }, 5s)) << app.pressed();
  EXPECT_FALSE(caller->cancelled());
}

// The alert's walk is a wait of the action: when the browser stops answering
// the accessibility bus, the walk ends at the action's deadline (the consent
// step holds the interaction lock and the person's focus meanwhile), not
// after its own longer budget.
TEST(WalkConsentScope, TheAlertWalkEndsWithTheAction) {
  ASSERT_TRUE(x11_fixture_desktop());
  AlertApp app(80, 360);
  ASSERT_TRUE(app.started()) << kiv::testing::shared_desktop().log("fixture");
  const auto window = app.window();
  // A walk of the answering application proves the window's tree first.
  ASSERT_TRUE(std::holds_alternative<browser::UiWalk>(browser::trusted_window_walk(app.pid(), window)));
  ASSERT_EQ(::kill(static_cast<pid_t>(app.pid()), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{static_cast<pid_t>(app.pid())};
  struct Case {
    const char* name;
    Clock::duration budget;
  };
  const std::vector<Case> cases = {{"time left", 1s}, {"time already up", 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = session::new_action_scope(c.budget);
    auto previous = session::enter_action_scope(caller);
    const auto start = Clock::now();
    auto walked = browser::trusted_window_walk(app.pid(), window);
    const auto took = Clock::now() - start;
    session::exit_action_scope(std::move(previous));
    // The deadline, the abandon grace of the accessibility layer, slack.
    EXPECT_LT(took, c.budget + 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The failure names the time, not a missing accessibility bus.
    ASSERT_TRUE(std::holds_alternative<browser::SetupUiError>(walked));
    const auto& message = std::get<browser::SetupUiError>(walked).message;
    EXPECT_EQ(message.rfind("foreground_timeout: ", 0), 0u) << message;
  }
}

}  // namespace
}  // namespace kiv::platform::test
