// An input call dispatched for real: the action context its blocking step
// makes holds the call's desktop lane lease, so a step abandoned at its
// time-out keeps the lane's permit after the call has returned, until the
// step lets go of its context.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/dispatcher.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/call_value.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using session::ActionContext;

// What the call's blocking step saw; shared with the step's own thread,
// which outlives the call.
struct StepWitness {
  std::mutex mu;
  const void* lease = nullptr;              // the lease the call was handed
  const void* made_on_call_thread = nullptr;  // call_guard of a context made between hops
  const void* step_guard = nullptr;         // call_guard of the step's context
  std::weak_ptr<ActionContext> step_context;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// A click whose blocking step hangs until the test releases it.
class HangingClick final : public core::DriverTool {
 public:
  explicit HangingClick(std::shared_ptr<StepWitness> witness) : witness_(std::move(witness)) {
    descriptor_.name = "click";
    descriptor_.description = "Test tool.";
    descriptor_.input_schema.get() = Json::parse(R"({"type":"object","properties":{}})");
  }
  const core::ToolDescriptor& definition() const override { return descriptor_; }

  core::Task<core::ToolResult> call(const Json&, const core::CallContext& context) override {
    auto witness = witness_;
    {
      std::lock_guard lock(witness->mu);
      witness->lease = context.desktop_lease.get();
      witness->made_on_call_thread = session::new_action_scope(1s)->call_guard.get();
    }
    auto outcome = co_await tools::run_blocking<std::string>([witness] {
      auto r = session::run_action_step<int>(
          "desktop click", 50ms, [witness](const std::shared_ptr<ActionContext>& step) -> Result<int> {
            {
              std::lock_guard lock(witness->mu);
              witness->step_guard = step->call_guard.get();
              witness->step_context = step;
            }
            witness->released.wait();
            return 1;
          });
      return r ? std::string("sent") : r.error().message();
    });
    co_return core::error_result_from_string(outcome ? *outcome : std::string("hop failed"));
  }

 private:
  std::shared_ptr<StepWitness> witness_;
  core::ToolDescriptor descriptor_;
};

TEST(XconnectCallTask, AnAbandonedStepHoldsItsCallsLaneUntilItLetsGoOfItsContext) {
  core::DriverCore runtime;
  runtime.sessions = std::make_shared<core::SessionRegistry>();
  runtime.desktop_lane = std::make_shared<core::DesktopInputLane>();
  runtime.text_inputs = std::make_shared<core::TextInputSlots>();
  runtime.policies = std::make_shared<core::FixedToolPolicies>(core::PolicySlot{}, core::PolicySlot{});
  runtime.streaks = std::make_shared<core::ActionStreakTable>();
  auto witness = std::make_shared<StepWitness>();
  runtime.tools.register_tool(std::make_shared<HangingClick>(witness));

  core::DispatchRequest request;
  request.core = &runtime;
  request.name = "click";
  request.args.get() = Json::parse(R"({"x":10,"y":20})");
  request.authorization = std::make_shared<core::AuthorizationContext>();
  auto result = run_task(core::dispatch_tool_call(std::move(request)));

  // The call reported its step's time-out and returned.
  ASSERT_NE(result.first_text(), nullptr);
  EXPECT_EQ(result.first_text()->text.rfind("foreground_timeout: desktop click did not complete within 50ms", 0), 0u)
      << result.first_text()->text;
  EXPECT_EQ(core::current_call_value(), nullptr);
  {
    std::lock_guard lock(witness->mu);
    ASSERT_NE(witness->lease, nullptr);
    EXPECT_EQ(witness->made_on_call_thread, witness->lease);
    EXPECT_EQ(witness->step_guard, witness->lease);
  }
  // The step still runs and holds its context: the lane's permit is still
  // taken although the call has let go of the lane.
  EXPECT_FALSE(witness->step_context.expired());
  EXPECT_EQ(runtime.desktop_lane->try_acquire(), nullptr);

  // The step ends; with its context gone the permit comes back.
  witness->release.set_value();
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool free = false;
  while (!(free = runtime.desktop_lane->try_acquire() != nullptr) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(free);
  EXPECT_TRUE(witness->step_context.expired());
}

}  // namespace
}  // namespace kiv::platform::test
