// Session authorizations: the permission mode a session acts in, the
// capability manifest that bounds it, the policy digests in force when it
// was made, and its authorization lease, which expires by wall-clock date,
// monotonic deadline, idleness or revocation.
//
// A lease leaves the active state once and never returns to it; revocation
// turns any state into revoked. Every lease has its own lock; a registry's
// lock is taken before a lease's lock, never the other way.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/core/authorization.hpp"
#include "kiv/core/clock.hpp"

namespace kiv::core {

class LoadedCapabilityManifest;

enum class LeaseState : std::uint8_t { active, idle_expired, expired, revoked };
std::string_view lease_state_word(LeaseState state);

// The mutable clock of one authorization (also the authorization clock of a
// delegated session). Shared by every holder.
class AuthorizationLease {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Active from the clock's monotonic now.
  AuthorizationLease(std::shared_ptr<const Clock> clock, std::optional<std::uint64_t> expires_at_ms,
                     std::optional<std::chrono::nanoseconds> idle_timeout, std::optional<time_point> deadline = {});

  // Applies expiry now and gives the state.
  LeaseState deadline_state();
  // Applies expiry now; when still active, marks the lease used now. None
  // when touched, else the state.
  std::optional<LeaseState> touch();
  void revoke();

  std::optional<time_point> last_activity();
  std::optional<std::uint64_t> expires_at_ms() const { return expires_at_ms_; }
  std::optional<std::chrono::nanoseconds> idle_timeout() const { return idle_timeout_; }
  std::optional<time_point> deadline();
  void set_deadline(time_point deadline);
  const Clock& clock() const { return *clock_; }

 private:
  // The expiry step; the caller holds mu_.
  void expire(time_point now);

  std::mutex mu_;
  std::shared_ptr<const Clock> clock_;
  std::optional<std::uint64_t> expires_at_ms_;
  std::optional<time_point> deadline_;
  std::optional<std::chrono::nanoseconds> idle_timeout_;
  LeaseState state_ = LeaseState::active;
  time_point last_activity_{};
};

// The modes a runtime may hand out.
struct RuntimeCeiling {
  std::set<PermissionMode> permitted;
  bool unrestricted_permitted = false;
};

// The process-wide lease shared by every session authorized under the
// environment's capability manifest, created on first use.
class EnvironmentLease {
 public:
  EnvironmentLease(std::shared_ptr<const Clock> clock, std::shared_ptr<const LoadedCapabilityManifest> manifest);
  // The environment manifest's digest, or none without one.
  const std::optional<std::string>& digest() const { return digest_; }
  std::shared_ptr<AuthorizationLease> lease();

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const LoadedCapabilityManifest> manifest_;
  std::optional<std::string> digest_;
  std::once_flag once_;
  std::shared_ptr<AuthorizationLease> lease_;
};
// The process's environment lease (from the stored environment manifest;
// without a manifest or with an invalid one it has no digest).
std::shared_ptr<EnvironmentLease> process_environment_lease();

// The authorization side of one driver runtime.
struct RuntimeAuthorization {
  RuntimeId runtime_id{};
  RuntimeCeiling ceiling;
  std::optional<std::string> user_policy_digest;
  std::optional<std::string> managed_policy_digest;
  std::shared_ptr<const Clock> clock = system_clocks();
  std::shared_ptr<EnvironmentLease> environment_lease;
};

struct SessionAuthorization {
  RuntimeId runtime_id{};
  PermissionMode mode = PermissionMode::standard;
  std::shared_ptr<const LoadedCapabilityManifest> manifest;
  std::shared_ptr<AuthorizationLease> lease;
  std::optional<std::string> user_policy_digest;
  std::optional<std::string> managed_policy_digest;
};

// The runtime of a process configured from the environment: its ceiling
// holds just the environment mode, and the policy digests are the stored
// sources'. Fails with the stored error texts.
Expected<RuntimeAuthorization, std::string> runtime_authorization_from_env(RuntimeId runtime_id);

// From the environment's mode and manifest (the compatibility path).
Expected<std::shared_ptr<const SessionAuthorization>, std::string> new_session_authorization(
    const RuntimeAuthorization& runtime);
Expected<std::shared_ptr<const SessionAuthorization>, std::string> new_runtime_session_authorization(
    const RuntimeAuthorization& runtime, PermissionMode mode,
    std::shared_ptr<const LoadedCapabilityManifest> manifest);

// "__kiv_runtime_" + the runtime id in 32 lower-case hexadecimal digits +
// ":" + the name.
std::string runtime_namespace_key(const RuntimeId& runtime_id, std::string_view name);

// A runtime's authorizations by 16-byte session key.
class SessionAuthorizationTable {
 public:
  using Key = std::array<std::uint8_t, 16>;
  void insert(const Key& key, std::shared_ptr<const SessionAuthorization> authorization);
  std::shared_ptr<const SessionAuthorization> find(const Key& key);
  void remove(const Key& key);
  // Revokes every lease, then empties the table.
  void revoke_all_session_authorizations();
  std::size_t size();

 private:
  std::mutex mu_;
  std::map<Key, std::shared_ptr<const SessionAuthorization>> entries_;
};

}  // namespace kiv::core
