// The end of a session: cleanup hooks run once per session, closing state
// while calls are in flight, and the lease a call holds on its session.
#include <stdexcept>

#include "kiv/core/pipeline/session_cleanup.hpp"
#include "kiv/core/pipeline/session_lease.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;

class SessionEnd : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>(clock);

  // Ends an unknown label: its cleanup record is armed with the hooks and run.
  CleanupOutcome end(const std::string& key) {
    registry->close_driver_session(key, SessionEndRequest{"", kCloseExplicit, 1});
    return run_session_cleanup(*registry, key);
  }
  void admit(const std::string& id) {
    EnsureSessionRequest r;
    r.label = id;
    r.session_id = id;
    auto outcome = registry->ensure_session(r);
    ASSERT_TRUE(std::holds_alternative<SessionAdmitted>(outcome));
  }
  SessionSlot slot(const std::string& id) {
    std::lock_guard lock(registry->mutex());
    return registry->slots.at(id);
  }
};

TEST_F(SessionEnd, UnknownKeyIsComplete) {
  auto outcome = run_session_cleanup(*registry, "nobody");
  EXPECT_TRUE(outcome.complete);
  EXPECT_FALSE(outcome.in_progress);
  EXPECT_TRUE(outcome.failures.empty());
}

TEST_F(SessionEnd, FailedHooksRunAgainUntilDone) {
  std::vector<std::string> ran;
  bool second_fails = true;
  registry->add_end_hook("one", [&](const std::string& k) -> std::optional<std::string> {
    ran.push_back("one:" + k);
    return std::nullopt;
  });
  registry->add_end_hook("two", [&](const std::string&) -> std::optional<std::string> {
    ran.push_back("two");
    if (second_fails) return std::string("E");
    return std::nullopt;
  });
  registry->add_end_hook("three", [&](const std::string&) -> std::optional<std::string> {
    ran.push_back("three");
    return std::nullopt;
  });
  registry->close_driver_session("k", SessionEndRequest{"", kCloseExplicit, 1});
  EXPECT_EQ(ran, (std::vector<std::string>{"one:k", "two", "three"}));
  auto again = run_session_cleanup(*registry, "k");
  EXPECT_EQ(again.failures, (std::vector<CleanupFailure>{{"two", "E"}}));
  EXPECT_FALSE(again.complete);
  second_fails = false;
  auto done = run_session_cleanup(*registry, "k");
  EXPECT_TRUE(done.complete);
  EXPECT_TRUE(done.failures.empty());
  EXPECT_EQ(ran.size(), 5u);  // the second and third runs ran only "two"
  EXPECT_TRUE(run_session_cleanup(*registry, "k").complete);
  EXPECT_EQ(ran.size(), 5u);
}

TEST_F(SessionEnd, PanickingHookIsReportedAndAConcurrentCallerWaits) {
  CleanupOutcome seen_inside;
  registry->add_end_hook("boom", [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("x");
  });
  registry->add_end_hook("inside", [&](const std::string& k) -> std::optional<std::string> {
    seen_inside = run_session_cleanup(*registry, k);
    return std::nullopt;
  });
  auto outcome = end("p");
  EXPECT_TRUE(seen_inside.in_progress);
  EXPECT_FALSE(seen_inside.complete);
  EXPECT_EQ(outcome.failures, (std::vector<CleanupFailure>{{"boom", "cleanup hook panicked"}}));
}

TEST_F(SessionEnd, ClosingReasonsMerge) {
  SessionSlot s;
  mark_session_closing(s, kCloseExpiry, 0);
  EXPECT_EQ(s.state, SessionState::closing);
  mark_session_closing(s, kCloseExplicit, 1);
  EXPECT_EQ(s.close_reason, kCloseExplicit);
  EXPECT_EQ(s.close_flag, 1);
  mark_session_closing(s, kCloseExpiry, 0);
  EXPECT_EQ(s.close_reason, kCloseExplicit);
  EXPECT_EQ(s.close_flag, 1);
  SessionSlot ended;
  ended.state = SessionState::ended;
  mark_session_closing(ended, kCloseExpiry, 1);
  EXPECT_EQ(ended.state, SessionState::ended);
}

TEST_F(SessionEnd, LastCallClosesAnEndingSession) {
  int hooks = 0;
  registry->add_end_hook("h", [&](const std::string&) -> std::optional<std::string> {
    ++hooks;
    return std::nullopt;
  });
  admit("s");
  admit("s");
  SessionCallLease first(registry, "s");
  SessionCallLease second(registry, "s");
  registry->request_session_end("s", std::nullopt);
  EXPECT_EQ(slot("s").state, SessionState::closing);
  first.release();
  EXPECT_EQ(slot("s").state, SessionState::closing);
  EXPECT_EQ(slot("s").in_flight, 1u);
  first.release();  // released once only
  EXPECT_EQ(slot("s").in_flight, 1u);
  {
    SessionCallLease dropped = std::move(second);
  }
  EXPECT_EQ(slot("s").state, SessionState::ended);
  EXPECT_EQ(hooks, 1);
}

TEST_F(SessionEnd, FinishingUnknownOrIdleSessions) {
  finish_session_call(*registry, "nobody");
  EXPECT_TRUE(registry->slots.empty());
  admit("z");
  finish_session_call(*registry, "z");
  finish_session_call(*registry, "z");
  EXPECT_EQ(slot("z").in_flight, 0u);
  EXPECT_EQ(slot("z").last_activity, clock->steady);
}

TEST_F(SessionEnd, BlockingBridgeRunsOnTheCallingThread) {
  auto id = std::this_thread::get_id();
  EXPECT_EQ(run_blocking_in_runtime([] { return std::this_thread::get_id(); }), id);
}

}  // namespace
}  // namespace kiv::core
