// The action scope: deadlines, the send gate, cancellation of registered
// sockets and the blocking step under a time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/action_scope.hpp"

namespace kiv::platform::session {
namespace {

using namespace std::chrono_literals;

TEST(ActionScope, DeadlinesAreClippedAndNestedScopesShareOne) {
  EXPECT_EQ(current_action_context(), nullptr);
  auto before = Clock::now();
  EXPECT_GE(action_deadline_after(5s), before + 5s);
  {
    ActionScope outer(200ms);
    auto deadline = outer.context()->deadline;
    EXPECT_LE(action_deadline_after(5s), deadline);
    {
      ActionScope inner(10s);  // nested: the outer deadline still holds
      EXPECT_EQ(inner.context(), outer.context());
      EXPECT_EQ(action_deadline_after(10s), deadline);
    }
    EXPECT_EQ(current_action_context(), outer.context());
    EXPECT_FALSE(outer.context()->cancelled());
  }
  EXPECT_EQ(current_action_context(), nullptr);
}

TEST(ActionScope, SendGateRefusesAfterTheDeadlineOrACancel) {
  // Without an action nothing is checked.
  EXPECT_TRUE(input_send_gate([] { return Result<Done>(Done{}); }));

  int sent = 0;
  auto send = [&] {
    ++sent;
    return Result<Done>(Done{});
  };
  {
    ActionScope scope(10s);
    EXPECT_TRUE(input_send_gate(send));
    cancel_action_io(*scope.context());
    cancel_action_io(*scope.context());  // twice is fine
    auto refused = input_send_gate(send);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::foreground_timeout);
    EXPECT_EQ(refused.error().message(), "foreground_timeout: the call ran out of time, so no further input was sent");
  }
  {
    ActionScope scope(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(input_send_gate(send));
  }
  EXPECT_EQ(sent, 1);
}

TEST(ActionScope, CancelWaitsForAnEventBeingSent) {
  auto context = new_action_scope(10s);
  std::atomic<bool> in_send{false};
  std::atomic<bool> send_done{false};
  std::thread sender([&] {
    ActionScope scope(context);
    (void)input_send_gate([&] {
      in_send = true;
      std::this_thread::sleep_for(50ms);
      send_done = true;
      return Result<Done>(Done{});
    });
  });
  while (!in_send) std::this_thread::yield();
  cancel_action_io(*context);
  EXPECT_TRUE(send_done);  // the event that was being sent has been sent
  sender.join();
}

TEST(ActionScope, CancellationUnblocksRegisteredSockets) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto context = new_action_scope(10s);
  {
    ActionScope scope(context);
    ASSERT_TRUE(register_action_socket(fds[0]));
  }
  std::atomic<ssize_t> got{1};
  std::thread reader([&] {
    char c;
    got = ::read(fds[0], &c, 1);  // blocks until the cancel shuts the socket down
  });
  std::this_thread::sleep_for(20ms);
  cancel_action_io(*context);
  reader.join();
  EXPECT_EQ(got.load(), 0);

  // Registering after the cancel kills the new connection at once.
  int late[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, late), 0);
  {
    ActionScope scope(context);
    ASSERT_TRUE(register_action_socket(late[0]));
  }
  char c;
  EXPECT_EQ(::read(late[0], &c, 1), 0);
  for (int fd : {fds[0], fds[1], late[0], late[1]}) ::close(fd);
}

TEST(ActionScope, SleepEndsAtTheDeadlineOrTheCancel) {
  ActionScope scope(30ms);
  auto t0 = Clock::now();
  sleep_within_action(5s);
  EXPECT_LT(Clock::now() - t0, 2s);

  auto context = new_action_scope(10s);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel_action_io(*context);
  });
  ActionScope inner(context);
  t0 = Clock::now();
  sleep_within_action(5s);
  EXPECT_LT(Clock::now() - t0, 2s);
  canceller.join();
}

TEST(ActionScope, RunActionStepTimesOutCancelsAndReports) {
  std::shared_ptr<ActionContext> seen;
  auto timed_out = run_action_step<int>("click", 50ms, [&](const std::shared_ptr<ActionContext>& ctx) {
    seen = ctx;
    EXPECT_EQ(current_action_context(), ctx);
    std::this_thread::sleep_for(300ms);
    return Result<int>(input_send_gate([] { return Result<Done>(Done{}); }) ? 1 : 2);
  });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::foreground_timeout);
  EXPECT_EQ(timed_out.error().message(),
            "foreground_timeout: click did not complete within 50ms; the X server or the target application may be "
            "wedged. Take a screenshot before retrying");
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->cancelled());  // the late step found its gate closed

  auto ok = run_action_step<int>("type", 2s, [](const std::shared_ptr<ActionContext>&) { return Result<int>(7); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto thrown = run_action_step<int>("drag", 2s, [](const std::shared_ptr<ActionContext>&) -> Result<int> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "Task error: boom");

  // A nested step shares the outer context and its deadline.
  ActionScope outer(10s);
  auto nested = run_action_step<bool>("scroll", 1s, [&](const std::shared_ptr<ActionContext>& ctx) {
    return Result<bool>(ctx == outer.context());
  });
  ASSERT_TRUE(nested);
  EXPECT_TRUE(*nested);
  EXPECT_FALSE(outer.context()->cancelled());  // not owned by the step
}

TEST(ActionScope, StepTimeoutsAreWrittenWithTheirUnit) {
  EXPECT_EQ(format_step_timeout(850ms), "850ms");
  EXPECT_EQ(format_step_timeout(12s), "12s");
  EXPECT_EQ(format_step_timeout(12040ms), "12.04s");
  EXPECT_EQ(format_step_timeout(1500ms), "1.5s");
}

}  // namespace
}  // namespace kiv::platform::session
