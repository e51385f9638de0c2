// Operation deadlines and bounded exchanges, against the fixture application
// while its main loop is blocked.
#include <chrono>

#include "atspi/native/deadline.hpp"
#include "desktop_support.hpp"

namespace kiv::platform::test {
namespace {

using atspi::Clock;
using namespace std::chrono_literals;

TEST(CallBudget, IsWhatIsLeftCappedAtThreeSeconds) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    std::optional<Clock::duration> left;  // deadline - now; none: no deadline
    Clock::duration budget;
  };
  const Case cases[] = {
      {"no deadline", std::nullopt, 3s},
      {"10 s away", 10s, 3s},
      {"exactly 3 s", 3s, 3s},
      {"3 s and 1 ns", 3s + 1ns, 3s},
      {"200 ms", 200ms, 200ms},
      {"now", 0ns, 0ns},
      {"1 ns past", -1ns, 0ns},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> deadline;
    if (c.left) deadline = now + *c.left;
    EXPECT_EQ(atspi::call_budget(deadline, now), c.budget) << c.name;
  }
}

TEST(OperationDeadline, NestsAndRestores) {
  EXPECT_FALSE(atspi::operation_deadline().has_value());
  EXPECT_FALSE(atspi::operation_deadline_passed());
  atspi::with_operation_deadline(10s, [] {
    auto outer = atspi::operation_deadline();
    EXPECT_TRUE(outer.has_value());
    atspi::with_operation_deadline(1s, [&] {
      EXPECT_LT(*atspi::operation_deadline(), *outer);
      return 0;
    });
    EXPECT_EQ(atspi::operation_deadline(), outer);
    // Another thread does not see this operation's deadline.
    bool other_sees = true;
    std::thread([&] { other_sees = atspi::operation_deadline().has_value(); }).join();
    EXPECT_FALSE(other_sees);
    return 0;
  });
  EXPECT_FALSE(atspi::operation_deadline().has_value());
}

TEST(OperationDeadline, AnOperationThatOverrunsIsExpired) {
  auto started = Clock::now();
  auto r = atspi::with_operation_deadline(100ms, [] {
    // Pauses stop at the abandon point (deadline + 500 ms).
    atspi::operation_pause(5s);
    return 1;
  });
  EXPECT_FALSE(r.has_value());
  auto took = Clock::now() - started;
  EXPECT_GE(took, 600ms - 5ms);
  EXPECT_LT(took, 2s);
}

class HungFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    app_ = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid()));
    ASSERT_TRUE(app_);
  }
  // Blocks the fixture's main loop for `ms` milliseconds.
  void hang(int ms) { ASSERT_TRUE(kiv::testing::shared_desktop().fixture_command("hang " + std::to_string(ms))); }
  void TearDown() override { EXPECT_TRUE(kiv::testing::shared_desktop().wait_fixture_answer("ok hang")); }
  std::optional<atspi::FoundApplication> app_;
};

TEST_F(HungFixture, ACallEndsWhenTheOperationDeadlinePasses) {
  hang(1500);
  auto started = Clock::now();
  auto role = atspi::with_operation_deadline(200ms, [&] { return atspi::bounded_get_role_name(app_->app); });
  auto took = Clock::now() - started;
  ASSERT_TRUE(role.has_value());
  EXPECT_TRUE(role->timed_out());
  EXPECT_GE(took, 195ms);
  EXPECT_LT(took, 600ms);
}

TEST_F(HungFixture, APassedDeadlineSendsNothing) {
  hang(300);
  auto outcome = atspi::with_operation_deadline(-1ns, [&] {
    auto role = atspi::bounded_get_role_name(app_->app);
    auto pid = atspi::pid_of(connection(), app_->app.ref.bus_name);
    auto proxy = atspi::bounded_accessible_proxy(connection(), app_->app.ref);
    return role.timed_out() && pid.timed_out() && proxy.timed_out();
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
}

TEST_F(HungFixture, TwoOperationsUseTheirOwnDeadlines) {
  hang(1800);
  Clock::duration short_took{}, long_took{};
  bool short_timed_out = false, long_answered = false;
  std::thread short_op([&] {
    auto t0 = Clock::now();
    auto r = atspi::with_operation_deadline(300ms, [&] { return atspi::bounded_get_role_name(app_->app); });
    short_took = Clock::now() - t0;
    short_timed_out = r && r->timed_out();
  });
  std::thread long_op([&] {
    auto t0 = Clock::now();
    auto r = atspi::with_operation_deadline(25s, [&] { return atspi::bounded_get_role_name(app_->app); });
    long_took = Clock::now() - t0;
    long_answered = r && r->ok();
  });
  short_op.join();
  long_op.join();
  EXPECT_TRUE(short_timed_out);
  EXPECT_LT(short_took, 800ms);
  // The long operation waits for the application to come back (within the 3 s cap).
  EXPECT_TRUE(long_answered);
  EXPECT_GE(long_took, 1s);
}

TEST(BoundedCalls, ErrorsAreNotTimeOuts) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto app = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid()));
  ASSERT_TRUE(app);
  // An object without Component: the proxy set-up fails without a message.
  auto proxies = atspi::bounded_get_proxies(app->app);
  ASSERT_TRUE(proxies.ok());
  auto component = atspi::bounded_component_proxy(proxies.value());
  ASSERT_TRUE(component.failed());
  EXPECT_NE(component.error().text().find("Component"), std::string::npos);
  // A name that is not a bus name: pid_of answers none without asking.
  auto pid = atspi::pid_of(connection(), "not a bus name");
  ASSERT_TRUE(pid.ok());
  EXPECT_FALSE(pid.value().has_value());
  // An object path the application does not know: the application's error.
  auto gone = atspi::bounded_accessible_proxy(connection(), {app->app.ref.bus_name, "/org/a11y/atspi/accessible/999999"});
  ASSERT_TRUE(gone.ok());
  auto role = atspi::bounded_get_role_name(gone.value());
  EXPECT_TRUE(role.failed());
}

}  // namespace
}  // namespace kiv::platform::test
