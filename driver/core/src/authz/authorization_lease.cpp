#include "kiv/core/authz/authorization_lease.hpp"

namespace kiv::core {

std::string_view lease_state_word(LeaseState state) {
  switch (state) {
    case LeaseState::active: return "active";
    case LeaseState::idle_expired: return "idle_expired";
    case LeaseState::expired: return "expired";
    case LeaseState::revoked: return "revoked";
  }
  return "revoked";
}

AuthorizationLease::AuthorizationLease(std::shared_ptr<const Clock> clock, std::optional<std::uint64_t> expires_at_ms,
                                       std::optional<std::chrono::nanoseconds> idle_timeout,
                                       std::optional<time_point> deadline)
    : clock_(std::move(clock)),
      expires_at_ms_(expires_at_ms),
      deadline_(deadline),
      idle_timeout_(idle_timeout),
      last_activity_(clock_->steady_now()) {}

void AuthorizationLease::expire_session_authorization(time_point now) {
  if (state_ != LeaseState::active) return;
  if (deadline_ && now >= *deadline_) {
    state_ = LeaseState::expired;
  } else if (expires_at_ms_ && *expires_at_ms_ < unix_millis(*clock_)) {
    state_ = LeaseState::expired;
  } else if (idle_timeout_) {
    auto elapsed = now > last_activity_ ? now - last_activity_ : std::chrono::steady_clock::duration::zero();
    if (elapsed >= *idle_timeout_) state_ = LeaseState::idle_expired;
  }
}

LeaseState AuthorizationLease::session_authorization_deadline() {
  std::lock_guard lock(mu_);
  expire_session_authorization(clock_->steady_now());
  return state_;
}

std::optional<LeaseState> AuthorizationLease::touch_session_authorization() {
  std::lock_guard lock(mu_);
  auto now = clock_->steady_now();
  expire_session_authorization(now);
  if (state_ != LeaseState::active) return state_;
  if (now > last_activity_) last_activity_ = now;
  return std::nullopt;
}

void AuthorizationLease::revoke_session_authorization() {
  std::lock_guard lock(mu_);
  state_ = LeaseState::revoked;
}

std::optional<AuthorizationLease::time_point> AuthorizationLease::last_activity() {
  std::lock_guard lock(mu_);
  if (state_ != LeaseState::active) return std::nullopt;
  return last_activity_;
}

std::optional<AuthorizationLease::time_point> AuthorizationLease::deadline() {
  std::lock_guard lock(mu_);
  return deadline_;
}

void AuthorizationLease::set_deadline(time_point deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

}  // namespace kiv::core
