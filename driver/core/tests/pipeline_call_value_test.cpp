// The value of a running call (an input call's desktop lane lease) goes with
// the call's body wherever it runs: on the run-time's threads between its
// suspensions and on the blocking pool's thread while it waits there. Code
// outside the call never sees it, and a holder that outlives the call keeps
// the lane's permit until it lets go.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/core/pipeline/dispatcher.hpp"
#include "kiv/core/sessions/blocking.hpp"
#include "kiv/core/sessions/call_task.hpp"
#include "kiv/core/sessions/call_value.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A tool whose body moves between threads: each round waits on a timer of
// the call's executor and then hops to the blocking pool. At every point it
// notes the thread's call value, next to the lease the call was handed.
class HoppingTool final : public DriverTool {
 public:
  explicit HoppingTool(std::string name) {
    descriptor.name = std::move(name);
    descriptor.description = "Test tool.";
    descriptor.input_schema.get() = J(R"({"type":"object","properties":{}})");
  }
  const ToolDescriptor& definition() const override { return descriptor; }

  Task<ToolResult> call(const Json&, const CallContext& context) override {
    {
      std::lock_guard lock(mu);
      lease = context.desktop_lease.get();
    }
    note(current_call_value());
    for (int i = 0; i < rounds; ++i) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
      note(current_call_value());
      std::function<void()> job = [this] {
        note(current_call_value());
        if (in_job) in_job();
      };
      auto failure = co_await run_on_blocking_pool(std::move(job));
      if (failure) co_return error_result_from_string(*failure);
      note(current_call_value());
    }
    if (fail_at_end) throw std::runtime_error("the body broke");
    co_return error_result_from_str("done");
  }

  void note(const CallValue& value) {
    std::lock_guard lock(mu);
    seen.push_back(value.get());
  }
  // Every value the body saw was `expected`, and it saw some.
  void expect_only(const void* expected) {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(1 + 3 * rounds));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected) << descriptor.name << " point " << i;
  }

  ToolDescriptor descriptor;
  int rounds = 1;
  std::chrono::milliseconds pause{1};
  std::function<void()> in_job;
  bool fail_at_end = false;
  std::mutex mu;
  const void* lease = nullptr;
  std::vector<const void*> seen;
};

class CallValueTask : public ::testing::Test {
 protected:
  CallValueTask() : core(test_core(clock)), auth(test_authorization()) {}

  HoppingTool& add(DriverCore& to, std::string name) {
    auto tool = std::make_shared<HoppingTool>(std::move(name));
    HoppingTool& ref = *tool;
    to.tools.register_tool(tool);
    return ref;
  }
  Task<ToolResult> dispatch(DriverCore& on, std::string name, Json args) {
    DispatchRequest r;
    r.core = &on;
    r.name = std::move(name);
    r.args.get() = std::move(args);
    r.authorization = auth;
    return dispatch_tool_call(std::move(r));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<DriverCore> core;
  std::shared_ptr<AuthorizationContext> auth;
};

TEST_F(CallValueTask, TheBodyOfAnInputCallSeesItsLeaseEverywhereAndNothingElseDoes) {
  auto& click = add(*core, "click");
  click.rounds = 3;
  auto& listing = add(*core, "list_windows");

  asio::io_context io;
  CallValue before_call, after_call, after_listing, posted_after;
  auto caller = [&]() -> Task<void> {
    before_call = current_call_value();
    auto clicking = dispatch(*core, "click", J(R"({"x":1,"y":2})"));
    ToolResult clicked = co_await std::move(clicking);
    EXPECT_TRUE(clicked.error());
    // The caller resumes outside the call's task.
    after_call = current_call_value();
    auto listing_call = dispatch(*core, "list_windows", J("{}"));
    ToolResult listed = co_await std::move(listing_call);
    EXPECT_TRUE(listed.error());
    after_listing = current_call_value();
  };
  asio::co_spawn(io, caller(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // Later work on the same thread sees no value.
  io.restart();
  asio::post(io, [&] { posted_after = current_call_value(); });
  io.run();

  ASSERT_NE(click.lease, nullptr);
  click.expect_only(click.lease);
  // A call that takes no lane has no value of its own.
  EXPECT_EQ(listing.lease, nullptr);
  listing.expect_only(nullptr);
  for (const auto* value : {&before_call, &after_call, &after_listing, &posted_after}) EXPECT_EQ(*value, nullptr);
  // Nothing held on to the lease: the lane is free again.
  EXPECT_NE(core->desktop_lane->try_acquire(), nullptr);
}

TEST_F(CallValueTask, ConcurrentCallsEachSeeTheirOwnValue) {
  // Two runtimes, so that two input calls hold a desktop lane at once, and a
  // call without a lane beside them; the run-time has two threads.
  auto other = test_core(clock);
  HoppingTool* tools[] = {&add(*core, "click"), &add(*other, "scroll"), &add(*core, "list_windows")};
  for (auto* tool : tools) tool->rounds = 20;

  asio::io_context io;
  std::atomic<int> done{0};
  std::mutex mu;
  std::vector<CallValue> seen_by_completions;
  auto finished = [&](std::exception_ptr e, ToolResult) {
    EXPECT_FALSE(e);
    std::lock_guard lock(mu);
    seen_by_completions.push_back(current_call_value());
    ++done;
  };
  asio::co_spawn(io, dispatch(*core, "click", J(R"({"x":1,"y":2})")), finished);
  asio::co_spawn(io, dispatch(*other, "scroll", J(R"({"x":1,"y":2,"dy":3})")), finished);
  asio::co_spawn(io, dispatch(*core, "list_windows", J("{}")), finished);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  ASSERT_EQ(done.load(), 3);
  ASSERT_NE(tools[0]->lease, nullptr);
  ASSERT_NE(tools[1]->lease, nullptr);
  EXPECT_NE(tools[0]->lease, tools[1]->lease);
  tools[0]->expect_only(tools[0]->lease);
  tools[1]->expect_only(tools[1]->lease);
  tools[2]->expect_only(nullptr);
  for (const auto& value : seen_by_completions) EXPECT_EQ(value, nullptr);
}

TEST_F(CallValueTask, AHolderThatOutlivesTheCallKeepsTheLanesPermit) {
  auto& click = add(*core, "click");
  // Blocking work of the call hands the value to something that outlives the
  // call, as an action context abandoned at its time-out does.
  std::mutex mu;
  CallValue kept;
  click.in_job = [&] {
    std::lock_guard lock(mu);
    kept = current_call_value();
  };
  auto r = run(dispatch(*core, "click", J(R"({"x":1,"y":2})")));
  EXPECT_TRUE(r.error());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept.get(), click.lease);
  // The call is over and has let go of the lane, but the permit is still
  // taken: a later input call would wait.
  EXPECT_EQ(core->desktop_lane->try_acquire(), nullptr);
  kept.reset();
  EXPECT_NE(core->desktop_lane->try_acquire(), nullptr);
}

TEST_F(CallValueTask, TheCallersCancelAndTheBodysFailureStillReachEachOther) {
  auto& click = add(*core, "click");
  click.pause = std::chrono::milliseconds(10'000);
  CallValue after_race;
  // The caller gives up after 20 ms: the body's long wait ends at once.
  auto race = [&]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    auto call = dispatch(*core, "click", J(R"({"x":1,"y":2})"));
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto timeout = t.async_wait(asio::use_awaitable);
    auto winner = co_await (std::move(call) || std::move(timeout));
    after_race = current_call_value();
    co_return static_cast<int>(winner.index());
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(race()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(after_race, nullptr);
  EXPECT_NE(core->desktop_lane->try_acquire(), nullptr);

  // A body that ends with an exception hands it to the caller unchanged.
  click.pause = std::chrono::milliseconds(1);
  click.fail_at_end = true;
  try {
    run(dispatch(*core, "click", J(R"({"x":1,"y":2})")));
    ADD_FAILURE() << "the body's failure was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the body broke");
  }
  EXPECT_NE(core->desktop_lane->try_acquire(), nullptr);
}

TEST_F(CallValueTask, ANestedTaskReplacesTheValueAndGivesTheOuterOneBack) {
  auto outer = std::make_shared<int>(1);
  auto inner = std::make_shared<int>(2);
  std::vector<const void*> seen;
  auto inner_body = [&]() -> Task<ToolResult> {
    seen.push_back(current_call_value().get());
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    seen.push_back(current_call_value().get());
    co_return error_result_from_str("inner");
  };
  auto outer_body = [&]() -> Task<ToolResult> {
    seen.push_back(current_call_value().get());
    auto nested = run_with_call_value(inner, inner_body());
    auto r = co_await std::move(nested);
    seen.push_back(current_call_value().get());
    co_return r;
  };
  auto r = run(run_with_call_value(outer, outer_body()));
  EXPECT_EQ(r.first_text()->text, "inner");
  EXPECT_EQ(seen, (std::vector<const void*>{outer.get(), inner.get(), inner.get(), outer.get()}));
  // The task only watches its value: once its owner lets go, it is gone.
  std::weak_ptr<int> watched = inner;
  inner.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace kiv::core
