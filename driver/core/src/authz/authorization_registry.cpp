#include "kiv/core/authz/authorization_registry.hpp"

#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/random_id.hpp"

namespace kiv::core {

std::string_view registry_refusal_text(RegistryRefusal code) {
  switch (code) {
    case RegistryRefusal::delegation_disabled:
      return "trusted per-session mode delegation is not enabled for this daemon";
    case RegistryRefusal::mode_outside_ceiling:
      return "the requested session mode is outside the daemon authorization ceiling";
    case RegistryRefusal::unrestricted_not_acknowledged:
      return "unrestricted session mode lacks trusted launch-time risk acceptance";
    case RegistryRefusal::other_generation:
      return "the trusted host or action connection belongs to another daemon generation";
    case RegistryRefusal::connection_not_owned: return "the action connection is not owned by this trusted host lease";
    case RegistryRefusal::connection_already_bound: return "the action connection already has an authorization context";
    case RegistryRefusal::session_already_bound:
      return "the public or transport session is already bound to a live authorization context";
    case RegistryRefusal::no_live_context: return "the action connection has no live authorization context";
    case RegistryRefusal::session_mismatch:
      return "the public or transport session does not match the bound authorization context";
    case RegistryRefusal::context_expired: return "the authorization context expired";
    case RegistryRefusal::ttl_outside_ceiling:
      return "session and idle TTLs must be non-zero and within the daemon ceiling";
    case RegistryRefusal::bounded_needs_manifest: return "bounded mode requires an immutable capability manifest";
    case RegistryRefusal::manifest_invalid_for_mode:
      return "the capability manifest is invalid for the selected permission mode";
  }
  return "";
}

std::set<PermissionMode> single_mode_set(PermissionMode mode) { return {mode}; }

SessionAuthorizationRegistry::SessionAuthorizationRegistry(AuthorizationCeiling ceiling,
                                                           std::shared_ptr<const Clock> clock)
    : ceiling_(std::move(ceiling)), clock_(std::move(clock)), generation_(random_uuid_v4()) {}

std::pair<TrustedHostLease, ActionConnection> SessionAuthorizationRegistry::new_trusted_host_lease() const {
  auto a = random_uuid_v4();
  auto b = random_uuid_v4();
  return {TrustedHostLease{a, generation_}, ActionConnection{b, generation_, a}};
}

bool SessionAuthorizationRegistry::live(const DelegatedAuthorizationState& state) const {
  return state.clock && state.clock->session_authorization_deadline() == LeaseState::active;
}

void SessionAuthorizationRegistry::purge_inactive_authorizations() {
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if (!live(*it->second)) it = bindings_.erase(it);
    else ++it;
  }
}

std::optional<RegistryRefusal> SessionAuthorizationRegistry::bind_session_authorization(
    const TrustedHostLease& lease, const ActionConnection& connection, const BindRequest& request) {
  using R = RegistryRefusal;
  if (!ceiling_.delegation_enabled) return R::delegation_disabled;
  if (lease.daemon_generation != generation_ || connection.daemon_generation != generation_) return R::other_generation;
  if (connection.lease_id != lease.lease_id) return R::connection_not_owned;
  if (ceiling_.allowed_modes.count(request.mode) == 0) return R::mode_outside_ceiling;
  if (request.mode == PermissionMode::unrestricted && !ceiling_.unrestricted_acknowledged)
    return R::unrestricted_not_acknowledged;
  const auto zero = std::chrono::nanoseconds::zero();
  if (request.session_ttl == zero || request.idle_ttl == zero || !ceiling_.max_session_ttl ||
      request.session_ttl > *ceiling_.max_session_ttl || !ceiling_.max_idle_ttl ||
      request.idle_ttl > *ceiling_.max_idle_ttl || request.idle_ttl > request.session_ttl)
    return R::ttl_outside_ceiling;
  if (request.mode == PermissionMode::bounded && !request.manifest) return R::bounded_needs_manifest;
  if (request.manifest && check_manifest_for_mode(*request.manifest, request.mode, unix_millis(*clock_)))
    return R::manifest_invalid_for_mode;

  std::lock_guard lock(mu_);
  purge_inactive_authorizations();
  if (bindings_.count(connection.connection_id) != 0) return R::connection_already_bound;
  for (const auto& [id, state] : bindings_)
    if (state->public_session == request.public_session || state->transport_session == request.transport_session)
      return R::session_already_bound;

  auto now = clock_->steady_now();
  std::chrono::nanoseconds idle = request.idle_ttl;
  if (request.manifest && request.manifest->idle_timeout) {
    std::chrono::nanoseconds manifest_idle = std::chrono::seconds(*request.manifest->idle_timeout);
    if (manifest_idle < idle) idle = manifest_idle;
  }
  auto state = std::make_shared<DelegatedAuthorizationState>();
  auto ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.session_ttl).count();
  state->absolute_expiry_ms = unix_millis(*clock_) + static_cast<std::uint64_t>(ttl_ms);
  state->daemon_generation = generation_;
  state->public_session = request.public_session;
  state->transport_session = request.transport_session;
  state->user_policy_digest = ceiling_.user_policy_digest;
  state->managed_policy_digest = ceiling_.managed_policy_digest;
  state->clock = std::make_shared<AuthorizationLease>(
      clock_, request.manifest ? request.manifest->expires_at_ms : std::nullopt, idle,
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.session_ttl));
  state->manifest = request.manifest;
  state->delegated = true;
  state->lease_id = lease.lease_id;
  state->mode = request.mode;
  bindings_[connection.connection_id] = std::move(state);
  return std::nullopt;
}

Expected<std::shared_ptr<DelegatedAuthorizationState>, RegistryRefusal>
SessionAuthorizationRegistry::resolve_session_authorization(const ActionConnection& connection,
                                                            std::string_view public_session,
                                                            std::string_view transport_session) {
  if (connection.daemon_generation != generation_) return unexpected(RegistryRefusal::other_generation);
  std::lock_guard lock(mu_);
  auto it = bindings_.find(connection.connection_id);
  if (it == bindings_.end()) return unexpected(RegistryRefusal::no_live_context);
  auto state = it->second;
  if (state->daemon_generation != generation_) return unexpected(RegistryRefusal::other_generation);
  if (!live(*state)) {
    bindings_.erase(it);
    return unexpected(RegistryRefusal::context_expired);
  }
  if (state->public_session != public_session || state->transport_session != transport_session)
    return unexpected(RegistryRefusal::session_mismatch);
  return state;
}

void SessionAuthorizationRegistry::remove_session_grant_entry(const ActionConnection& connection) {
  if (connection.daemon_generation != generation_) return;
  std::lock_guard lock(mu_);
  auto it = bindings_.find(connection.connection_id);
  if (it == bindings_.end()) return;
  if (it->second->clock) it->second->clock->revoke_session_authorization();
  bindings_.erase(it);
}

void SessionAuthorizationRegistry::revoke_lease_entries(const AuthorizationId& lease_id) {
  std::lock_guard lock(mu_);
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if (it->second->lease_id == lease_id) {
      if (it->second->clock) it->second->clock->revoke_session_authorization();
      it = bindings_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t SessionAuthorizationRegistry::size() {
  std::lock_guard lock(mu_);
  return bindings_.size();
}

Expected<AuthorizationCeiling, std::string> authorization_ceiling_from_env(PermissionMode mode) {
  AuthorizationCeiling c;
  c.allowed_modes = single_mode_set(mode);
  const auto& user = configured_user_policy();
  if (!user) return unexpected(user.error());
  c.user_policy_digest = configured_policy_digest(user);
  const auto& managed = configured_managed_policy();
  if (!managed) return unexpected(managed.error());
  c.managed_policy_digest = configured_policy_digest(managed);
  c.unrestricted_acknowledged = mode == PermissionMode::unrestricted;
  c.delegation_enabled = false;
  return c;
}

Expected<std::shared_ptr<SessionAuthorizationRegistry>, std::string> authorization_registry_from_env() {
  const auto& mode = configured_permission_mode();
  if (!mode) return unexpected(mode.error());
  auto ceiling = authorization_ceiling_from_env(*mode);
  if (!ceiling) return unexpected(ceiling.error());
  return std::make_shared<SessionAuthorizationRegistry>(std::move(*ceiling));
}

}  // namespace kiv::core
