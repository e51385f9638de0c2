// The authorization lease: the clock of one session authorization, shared by
// every holder (the session authorization, a delegated binding and the
// authorization context that calls run under). It expires by wall-clock
// date, monotonic deadline or idleness, and can be revoked.
//
// A lease leaves the active state once and never returns to it; revocation
// turns any state into revoked. Every lease has its own lock; a registry's
// lock is taken before a lease's lock, never the other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kiv/core/clock.hpp"

namespace kiv::core {

enum class LeaseState : std::uint8_t { active, idle_expired, expired, revoked };
std::string_view lease_state_word(LeaseState state);

class AuthorizationLease {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Active from the clock's monotonic now.
  AuthorizationLease(std::shared_ptr<const Clock> clock, std::optional<std::uint64_t> expires_at_ms,
                     std::optional<std::chrono::nanoseconds> idle_timeout, std::optional<time_point> deadline = {});

  // Applies expiry now and gives the state.
  LeaseState session_authorization_deadline();
  // Applies expiry now; when still active, marks the lease used now. None
  // when touched, else the state.
  std::optional<LeaseState> touch_session_authorization();
  void revoke_session_authorization();

  std::optional<time_point> last_activity();
  std::optional<std::uint64_t> expires_at_ms() const { return expires_at_ms_; }
  std::optional<std::chrono::nanoseconds> idle_timeout() const { return idle_timeout_; }
  std::optional<time_point> deadline();
  void set_deadline(time_point deadline);
  const Clock& clock() const { return *clock_; }

 private:
  // The expiry step; the caller holds mu_.
  void expire_session_authorization(time_point now);

  std::mutex mu_;
  std::shared_ptr<const Clock> clock_;
  std::optional<std::uint64_t> expires_at_ms_;
  std::optional<time_point> deadline_;
  std::optional<std::chrono::nanoseconds> idle_timeout_;
  LeaseState state_ = LeaseState::active;
  time_point last_activity_{};
};

}  // namespace kiv::core
