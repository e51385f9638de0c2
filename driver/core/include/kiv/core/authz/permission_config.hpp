// The process's permission configuration, read from the environment once:
// the permission mode, the user and managed permission policies with their
// content digests, and the capability manifest bounded sessions work under.
//
// Each stored value is computed by its first reader (concurrent first
// readers wait) and never changes afterwards, errors included: an error is
// kept as its text and handed to every later caller. Nothing reloads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/tool_policy.hpp"

namespace kiv::core {

class LoadedCapabilityManifest;

// Whether the variable is set, valid UTF-8 and, trimmed and with ASCII
// letters lowered, one of "1", "true", "yes", "on".
bool env_flag_enabled(const char* name);
bool flag_text_enabled(std::string_view raw);

// The mode rules over the raw values: `mode_value` is none when the variable
// is unset or not UTF-8.
Expected<PermissionMode, std::string> permission_mode_from_values(std::optional<std::string_view> mode_value,
                                                                  bool bypass_flag);
// KIV_DRIVER_PERMISSION_MODE with KIV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS, read now.
Expected<PermissionMode, std::string> permission_mode_from_env();

// The digest of a policy file or directory (its *.rego files): 64 lower-case
// hexadecimal digits.
Expected<std::string, std::string> policy_digest(std::string_view path);

struct ConfiguredPolicy {
  std::string digest;
  std::shared_ptr<const ToolPolicy> policy;
};
// Loads the policy named by the variable, read now: none when unset.
Expected<std::optional<ConfiguredPolicy>, std::string> load_configured_policy(const char* variable);

// The manifest path from KIV_DRIVER_CAPABILITY_MANIFEST_FILE and the
// deprecated KIV_DRIVER_SESSION_POLICY_FILE (raw values; none when unset).
Expected<std::optional<std::string>, std::string> capability_manifest_path(std::optional<std::string_view> current,
                                                                          std::optional<std::string_view> deprecated);
// The manifest the environment names, loaded now; null when none is named.
Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string> capability_manifest_from_env();

// The stored process-wide values.
const Expected<PermissionMode, std::string>& configured_permission_mode();
const Expected<std::optional<ConfiguredPolicy>, std::string>& configured_user_policy();
const Expected<std::optional<ConfiguredPolicy>, std::string>& configured_managed_policy();
const Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string>& configured_capability_manifest();

// The digest of a stored policy source: none when unset or in error.
std::optional<std::string> configured_policy_digest(const Expected<std::optional<ConfiguredPolicy>, std::string>& source);

}  // namespace kiv::core
