// The interaction lock: foreground input is one-at-a-time for the whole
// process. Every foreground delivery takes it before it reads the person's
// prior focus and keeps it until that focus is restored, so two actions
// never send into each other's window.
//
// The lock is re-entrant per thread (a nested delivery on the holder's
// thread gets a guard that holds nothing) and is only ever tried: a waiter
// polls every 10 ms and gives up when its action scope is cancelled or past
// its deadline. A waiter without an action scope is bounded too (see
// `kUnscopedLockWait`), so a stuck holder cannot hang an unscoped caller.
#pragma once

#include <chrono>

#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

// How long a caller without an action scope waits for the lock.
inline constexpr std::chrono::seconds kUnscopedLockWait{30};

class InteractionLockGuard {
 public:
  InteractionLockGuard() = default;
  InteractionLockGuard(InteractionLockGuard&& other) noexcept : holding_(other.holding_) { other.holding_ = false; }
  InteractionLockGuard& operator=(InteractionLockGuard&& other) noexcept;
  InteractionLockGuard(const InteractionLockGuard&) = delete;
  InteractionLockGuard& operator=(const InteractionLockGuard&) = delete;
  ~InteractionLockGuard() { release(); }

  // True when this guard took the lock (false for a re-entrant guard).
  bool holding() const { return holding_; }
  // Frees the lock if this guard holds it; a second call does nothing.
  void release();

 private:
  friend Result<InteractionLockGuard> acquire_interaction_lock();
  explicit InteractionLockGuard(bool holding) : holding_(holding) {}
  bool holding_ = false;
};

// The guard, or "foreground_timeout: the call ran out of time, so no further
// input was sent" when the action was cancelled or its deadline passed while
// another action held the lock.
Result<InteractionLockGuard> acquire_interaction_lock();

inline void release_interaction_lock(InteractionLockGuard& guard) { guard.release(); }

// True while this thread holds the lock.
bool interaction_lock_held_here();

}  // namespace kiv::platform::focus
