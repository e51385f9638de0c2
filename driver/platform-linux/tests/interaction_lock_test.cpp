// The interaction lock across threads: re-entrancy, deadlines, release on
// every path.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "focus/interaction_lock.hpp"
#include "session/action_deadline.hpp"

namespace kiv::platform::focus {
namespace {

using namespace std::chrono_literals;

// Holds the lock on another thread until told to let go.
class Holder {
 public:
  Holder() {
    thread_ = std::thread([this] {
      auto guard = acquire_interaction_lock();
      taken_.set_value(guard.has_value());
      release_.get_future().wait();
    });
    EXPECT_TRUE(taken_.get_future().get());
  }
  void let_go() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  ~Holder() {
    let_go();
    thread_.join();
  }

 private:
  std::promise<bool> taken_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

TEST(InteractionLock, ReentrantGuardLeavesOuterHeld) {
  auto outer = acquire_interaction_lock();
  ASSERT_TRUE(outer);
  EXPECT_TRUE(outer->holding());
  {
    auto inner = acquire_interaction_lock();
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->holding());
  }
  EXPECT_TRUE(interaction_lock_held_here());
  // Another thread still finds it taken.
  auto other = std::async(std::launch::async, [] {
    session::ActionScope scope(30ms);
    return acquire_interaction_lock().has_value();
  });
  EXPECT_FALSE(other.get());
  outer->release();
  outer->release();  // a second release does nothing
  EXPECT_FALSE(interaction_lock_held_here());
}

TEST(InteractionLock, WaitersGiveUpAtTheirDeadline) {
  Holder holder;
  {
    session::ActionScope expired(0ms);
    auto start = std::chrono::steady_clock::now();
    auto r = acquire_interaction_lock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "foreground_timeout: the call ran out of time, so no further input was sent");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5ms);  // no sleep before failing
  }
  session::ActionScope scope(60ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquire_interaction_lock());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
}

TEST(InteractionLock, ACancelledWaiterGivesUpAtOnce) {
  Holder holder;
  session::ActionScope scope(5s);
  session::cancel_action_io(*scope.context());
  auto start = std::chrono::steady_clock::now();
  auto r = acquire_interaction_lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "foreground_timeout: the call ran out of time, so no further input was sent");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(InteractionLock, WaiterGetsTheLockWhenFreed) {
  auto holder = std::make_unique<Holder>();
  auto waiter = std::async(std::launch::async, [] {
    session::ActionScope scope(5s);
    auto g = acquire_interaction_lock();
    return g && g->holding();
  });
  std::this_thread::sleep_for(30ms);
  holder->let_go();
  EXPECT_TRUE(waiter.get());
  holder.reset();
}

TEST(InteractionLock, ReleasedWhenTheHolderUnwinds) {
  auto thrower = std::async(std::launch::async, [] {
    auto g = acquire_interaction_lock();
    if (g) throw std::runtime_error("holder failed");
  });
  EXPECT_THROW(thrower.get(), std::runtime_error);
  session::ActionScope scope(50ms);
  auto g = acquire_interaction_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->holding());
}

}  // namespace
}  // namespace kiv::platform::focus
