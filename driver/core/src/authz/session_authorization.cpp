#include "kiv/core/authz/session_authorization.hpp"

#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "text.hpp"

namespace kiv::core {

EnvironmentLease::EnvironmentLease(std::shared_ptr<const Clock> clock,
                                   std::shared_ptr<const LoadedCapabilityManifest> manifest)
    : clock_(std::move(clock)), manifest_(std::move(manifest)) {
  if (manifest_) digest_ = manifest_->digest;
}

std::shared_ptr<AuthorizationLease> EnvironmentLease::lease() {
  std::call_once(once_, [&] {
    std::optional<std::chrono::nanoseconds> idle;
    if (manifest_ && manifest_->idle_timeout) idle = std::chrono::seconds(*manifest_->idle_timeout);
    lease_ = std::make_shared<AuthorizationLease>(clock_, manifest_ ? manifest_->expires_at_ms : std::nullopt, idle);
  });
  return lease_;
}

std::shared_ptr<EnvironmentLease> process_environment_lease() {
  static const auto lease = [] {
    const auto& m = configured_capability_manifest();
    return std::make_shared<EnvironmentLease>(system_clocks(),
                                              m ? *m : std::shared_ptr<const LoadedCapabilityManifest>{});
  }();
  return lease;
}

Expected<RuntimeAuthorization, std::string> runtime_authorization_from_env(RuntimeId runtime_id) {
  const auto& mode = configured_permission_mode();
  if (!mode) return unexpected(mode.error());
  const auto& user = configured_user_policy();
  if (!user) return unexpected(user.error());
  const auto& managed = configured_managed_policy();
  if (!managed) return unexpected(managed.error());
  RuntimeAuthorization r;
  r.runtime_id = runtime_id;
  r.ceiling.permitted = {*mode};
  r.ceiling.unrestricted_permitted = *mode == PermissionMode::unrestricted;
  r.user_policy_digest = configured_policy_digest(user);
  r.managed_policy_digest = configured_policy_digest(managed);
  r.environment_lease = process_environment_lease();
  return r;
}

Expected<std::shared_ptr<const SessionAuthorization>, std::string> new_session_authorization(
    const RuntimeAuthorization& runtime) {
  const auto& mode = configured_permission_mode();
  if (!mode) return unexpected(mode.error());
  const auto& manifest = configured_capability_manifest();
  if (!manifest) return unexpected(manifest.error());
  std::shared_ptr<const LoadedCapabilityManifest> copy;
  if (*manifest) copy = std::make_shared<const LoadedCapabilityManifest>(**manifest);
  return new_runtime_session_authorization(runtime, *mode, std::move(copy));
}

Expected<std::shared_ptr<const SessionAuthorization>, std::string> new_runtime_session_authorization(
    const RuntimeAuthorization& runtime, PermissionMode mode,
    std::shared_ptr<const LoadedCapabilityManifest> manifest) {
  if (runtime.ceiling.permitted.count(mode) == 0 ||
      (mode == PermissionMode::unrestricted && !runtime.ceiling.unrestricted_permitted))
    return unexpected(std::string("compatibility permission mode is outside the runtime ceiling"));
  if (mode == PermissionMode::bounded && !manifest)
    return unexpected(std::string("bounded compatibility mode requires a capability manifest"));
  if (manifest) {
    if (auto err = check_manifest_for_mode(*manifest, mode, unix_millis(*runtime.clock))) return unexpected(*err);
  }
  auto auth = std::make_shared<SessionAuthorization>();
  auth->runtime_id = runtime.runtime_id;
  auth->mode = mode;
  auth->user_policy_digest = runtime.user_policy_digest;
  auth->managed_policy_digest = runtime.managed_policy_digest;
  if (!manifest) {
    auth->lease = std::make_shared<AuthorizationLease>(runtime.clock, std::nullopt, std::nullopt);
  } else if (runtime.environment_lease && runtime.environment_lease->digest() &&
             *runtime.environment_lease->digest() == manifest->digest) {
    auth->lease = runtime.environment_lease->lease();
  } else {
    std::optional<std::chrono::nanoseconds> idle;
    if (manifest->idle_timeout) idle = std::chrono::seconds(*manifest->idle_timeout);
    auth->lease = std::make_shared<AuthorizationLease>(runtime.clock, manifest->expires_at_ms, idle);
  }
  auth->manifest = std::move(manifest);
  return std::shared_ptr<const SessionAuthorization>(std::move(auth));
}

std::string runtime_namespace_key(const RuntimeId& runtime_id, std::string_view name) {
  std::string out = "__kiv_runtime_";
  out += text::hex_lower(runtime_id.data(), runtime_id.size());
  out += ':';
  out += name;
  return out;
}

void SessionAuthorizationTable::insert(const Key& key, std::shared_ptr<const SessionAuthorization> authorization) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(authorization);
}

std::shared_ptr<const SessionAuthorization> SessionAuthorizationTable::find(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void SessionAuthorizationTable::remove(const Key& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void SessionAuthorizationTable::revoke_all_session_authorizations() {
  std::lock_guard lock(mu_);
  for (auto& [key, auth] : entries_)
    if (auth && auth->lease) auth->lease->revoke_session_authorization();
  entries_.clear();
}

std::size_t SessionAuthorizationTable::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kiv::core
