// The registry through which a trusted host delegates authorization per
// session: the host holds a lease, opens action connections under it and
// binds each connection to an authorization state that must lie within the
// ceiling the runtime was started with.
//
// One lock guards the bindings; the liveness test of a state takes the
// state's clock lock while the registry lock is held (in that order). The
// ceiling and the generation never change after creation.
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
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/authz/session_authorization.hpp"
#include "kiv/core/clock.hpp"

namespace kiv::core {

class LoadedCapabilityManifest;

using AuthorizationId = std::array<std::uint8_t, 16>;

struct TrustedHostLease {
  AuthorizationId lease_id{};
  AuthorizationId daemon_generation{};
};

struct ActionConnection {
  AuthorizationId connection_id{};
  AuthorizationId daemon_generation{};
  AuthorizationId lease_id{};
};

struct AuthorizationCeiling {
  std::optional<std::string> user_policy_digest;
  std::optional<std::string> managed_policy_digest;
  std::optional<std::chrono::nanoseconds> max_session_ttl;
  std::optional<std::chrono::nanoseconds> max_idle_ttl;
  std::set<PermissionMode> allowed_modes;
  bool unrestricted_acknowledged = false;
  bool delegation_enabled = false;
};

struct BindRequest {
  std::string public_session;
  std::string transport_session;
  std::chrono::nanoseconds session_ttl{0};
  std::chrono::nanoseconds idle_ttl{0};
  std::shared_ptr<const LoadedCapabilityManifest> manifest;
  PermissionMode mode = PermissionMode::standard;
};

// The shared per-session record a bind creates and the runtime's calls read.
struct DelegatedAuthorizationState {
  // Wall-clock milliseconds since the Unix epoch.
  std::uint64_t absolute_expiry_ms = 0;
  AuthorizationId daemon_generation{};
  std::string public_session;
  std::string transport_session;
  std::optional<std::string> user_policy_digest;
  std::optional<std::string> managed_policy_digest;
  std::shared_ptr<AuthorizationLease> clock;
  std::shared_ptr<const LoadedCapabilityManifest> manifest;
  bool delegated = true;
  AuthorizationId lease_id{};
  PermissionMode mode = PermissionMode::standard;
};

// The authorization held with a session's registry entry: the session
// authorization it was claimed under and, for a session bound by a trusted
// host, the delegated state.
struct SessionAuthorizationData {
  std::shared_ptr<const SessionAuthorization> authorization;
  std::shared_ptr<DelegatedAuthorizationState> delegated;
};

enum class RegistryRefusal : std::uint8_t {
  delegation_disabled = 1,
  mode_outside_ceiling = 2,
  unrestricted_not_acknowledged = 3,
  other_generation = 4,
  connection_not_owned = 5,
  connection_already_bound = 6,
  session_already_bound = 7,
  no_live_context = 8,
  session_mismatch = 9,
  context_expired = 10,
  ttl_outside_ceiling = 11,
  bounded_needs_manifest = 12,
  manifest_invalid_for_mode = 13,
};
// The text the embedding interface reports for a code.
std::string_view registry_refusal_text(RegistryRefusal code);

std::set<PermissionMode> single_mode_set(PermissionMode mode);

class SessionAuthorizationRegistry {
 public:
  SessionAuthorizationRegistry(AuthorizationCeiling ceiling, std::shared_ptr<const Clock> clock = system_clocks());

  const AuthorizationCeiling& ceiling() const { return ceiling_; }
  const AuthorizationId& daemon_generation() const { return generation_; }

  // A fresh lease and one action connection under it.
  std::pair<TrustedHostLease, ActionConnection> new_trusted_host_lease() const;
  std::optional<RegistryRefusal> bind_session_authorization(const TrustedHostLease& lease,
                                                            const ActionConnection& connection,
                                                            const BindRequest& request);
  Expected<std::shared_ptr<DelegatedAuthorizationState>, RegistryRefusal> resolve_session_authorization(
      const ActionConnection& connection, std::string_view public_session, std::string_view transport_session);
  // Removes the connection's entry and revokes its state; a connection of
  // another generation changes nothing.
  void remove_session_grant_entry(const ActionConnection& connection);
  // Revokes and removes every entry bound under the lease.
  void revoke_lease_entries(const AuthorizationId& lease_id);
  std::size_t size();

 private:
  bool live(const DelegatedAuthorizationState& state) const;
  void purge_inactive_authorizations();  // under mu_

  AuthorizationCeiling ceiling_;
  std::shared_ptr<const Clock> clock_;
  AuthorizationId generation_;
  std::mutex mu_;
  std::map<AuthorizationId, std::shared_ptr<DelegatedAuthorizationState>> bindings_;
};

// The ceiling of a runtime configured from the environment: just `mode`,
// the stored policy digests, no TTL maxima, delegation off.
Expected<AuthorizationCeiling, std::string> authorization_ceiling_from_env(PermissionMode mode);
Expected<std::shared_ptr<SessionAuthorizationRegistry>, std::string> authorization_registry_from_env();

}  // namespace kiv::core
