// The blocking hop of a call takes the hopping thread's call value along:
// an action context made inside the hopped work holds it; work hopped
// without one holds none.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kiv/core/sessions/call_value.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

core::Task<std::shared_ptr<const void>> guard_made_in_hop() {
  auto made = co_await tools::run_blocking<std::shared_ptr<const void>>(
      [] { return session::new_action_scope(1s)->call_guard; });
  co_return made ? *made : nullptr;
}

TEST(XconnectCallHop, AContextMadeInAHopHoldsTheHoppingCallsValue) {
  EXPECT_EQ(run_task(guard_made_in_hop()), nullptr);
  auto lease = std::make_shared<int>(3);
  core::CallValueScope installed(lease);
  EXPECT_EQ(run_task(guard_made_in_hop()), lease);
}

}  // namespace
}  // namespace kiv::platform::test
