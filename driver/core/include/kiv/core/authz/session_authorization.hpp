// Session authorizations: the permission mode a session acts in, the
// capability manifest that bounds it, the policy digests in force when it
// was made, and its authorization lease (authorization_lease.hpp).
//
// A registry's lock is taken before a lease's lock, never the other way.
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
#include "kiv/core/authz/authorization_lease.hpp"
#include "kiv/core/clock.hpp"

namespace kiv::core {

class LoadedCapabilityManifest;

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
