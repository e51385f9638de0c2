#include "focus/interaction_lock.hpp"

#include <atomic>
#include <thread>

#include "session/action_scope.hpp"

namespace kiv::platform::focus {
namespace {

using session::Clock;

std::atomic<bool> g_locked{false};
thread_local bool tl_holding = false;

bool try_take() {
  bool expected = false;
  return g_locked.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

bool has_current_action() { return session::current_action_context() != nullptr; }
// The action was cancelled or its deadline has passed.
bool current_action_stopped() {
  auto context = session::current_action_context();
  return context && (context->cancelled() || context->expired());
}

std::string timeout_text() { return "foreground_timeout: the call ran out of time, so no further input was sent"; }

}  // namespace

InteractionLockGuard& InteractionLockGuard::operator=(InteractionLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    holding_ = other.holding_;
    other.holding_ = false;
  }
  return *this;
}

void InteractionLockGuard::release() {
  if (!holding_) return;
  holding_ = false;
  tl_holding = false;
  g_locked.store(false, std::memory_order_release);
}

bool interaction_lock_held_here() { return tl_holding; }

Result<InteractionLockGuard> acquire_interaction_lock() {
  if (tl_holding) return InteractionLockGuard(false);
  // Without an action scope the wait is still bounded.
  const auto unscoped_limit = Clock::now() + kUnscopedLockWait;
  for (;;) {
    if (try_take()) {
      tl_holding = true;
      return InteractionLockGuard(true);
    }
    if (current_action_stopped()) return fail(timeout_text());
    auto wake = session::action_deadline_after(std::chrono::milliseconds(10));
    if (!has_current_action() && wake > unscoped_limit) {
      if (Clock::now() >= unscoped_limit) return fail(timeout_text());
      wake = unscoped_limit;
    }
    auto now = Clock::now();
    if (wake > now) std::this_thread::sleep_until(wake);
  }
}

}  // namespace kiv::platform::focus
