// An action context keeps the value of the call it was made for: made on a
// thread that carries a call value (a call's blocking work), it holds that
// value until the last holder of the context lets go; made outside a call
// it holds none.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "kiv/core/sessions/call_value.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::session {
namespace {

using namespace std::chrono_literals;

TEST(XconnectCallGuard, AContextHoldsItsCallsValueUntilItsLastHolderGoes) {
  // Outside a call: no value.
  EXPECT_EQ(core::current_call_value(), nullptr);
  EXPECT_EQ(new_action_scope(1s)->call_guard, nullptr);

  auto lease = std::make_shared<int>(7);
  std::weak_ptr<int> watched = lease;
  std::shared_ptr<ActionContext> kept;
  {
    core::CallValueScope installed(lease);
    auto context = new_action_scope(1s);
    EXPECT_EQ(context->call_guard, lease);
    // Nested scopes restore the outer value.
    {
      core::CallValueScope inner(nullptr);
      EXPECT_EQ(new_action_scope(1s)->call_guard, nullptr);
    }
    EXPECT_EQ(core::current_call_value(), lease);
    kept = context;
  }
  EXPECT_EQ(core::current_call_value(), nullptr);
  // The call lets go of its value; the context still holds it, also after
  // a cancel, until the context itself is gone.
  lease.reset();
  EXPECT_FALSE(watched.expired());
  cancel_action_io(*kept);
  EXPECT_FALSE(watched.expired());
  kept.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(XconnectCallGuard, AStepThatOutlivesItsTimeOutKeepsTheCallsValueUntilItEnds) {
  auto lease = std::make_shared<int>(1);
  std::weak_ptr<int> watched = lease;
  std::promise<void> release_step;
  auto released = release_step.get_future().share();
  {
    core::CallValueScope installed(lease);
    auto r = run_action_step<int>("desktop click", 50ms, [released](const std::shared_ptr<ActionContext>&) -> Result<int> {
      released.wait();
      return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::foreground_timeout);
  }
  // The call is over and has dropped its value; the abandoned step still
  // holds the context, and with it the value.
  lease.reset();
  EXPECT_FALSE(watched.expired());
  release_step.set_value();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!watched.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace kiv::platform::session
