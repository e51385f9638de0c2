// The host's options document (AbiDriverOptions) and its resolution into
// DirectRuntimeOptions, the record the direct runtime is built from.
//
// An explicit runtime authorization ceiling may narrow what the driver's
// trusted environment (its variables and configured policy files) allows,
// never contradict it: every contradiction ends resolution with one
// configuration message. Without a ceiling nothing of the environment is
// read here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/contract/record.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/pipeline/tool_registry.hpp"

namespace kiv::sdk {

// The permission mode of a runtime or a session. "autonomous" reads as
// bounded; written as "standard", "bounded", "unrestricted".
enum class TrustedSessionMode : std::uint8_t { standard = 0, bounded = 1, unrestricted = 2 };
std::string_view mode_name(TrustedSessionMode mode);
core::PermissionMode to_permission_mode(TrustedSessionMode mode);
TrustedSessionMode from_permission_mode(core::PermissionMode mode);
// A name, or a one-member object whose value is null; else the reader's
// message ("unknown variant `x`, expected one of `standard`, `autonomous`,
// `bounded`, `unrestricted`", ...).
Expected<TrustedSessionMode, std::string> read_trusted_session_mode(const Json& value);

// A mode field of a record.
struct ModeValue {
  TrustedSessionMode mode = TrustedSessionMode::standard;
  friend bool operator==(const ModeValue&, const ModeValue&) = default;
  static contract::ReadError read_json(const Json& value, ModeValue& out);
  static void write_json(const ModeValue& value, Json& out);
  static Json json_schema(contract::SchemaGen& gen);
};

struct AbiRuntimeAuthorizationOptions {
  std::vector<ModeValue> allowed_modes;
  ModeValue compatibility_mode;
  std::optional<std::string> compatibility_capability_manifest_path;
  std::optional<std::string> compatibility_bounded_manifest_path;
  bool unrestricted_acknowledged = false;
  std::uint64_t max_session_ttl_seconds = 0;
  std::uint64_t max_idle_ttl_seconds = 0;
  KIV_RECORD(AbiRuntimeAuthorizationOptions);
};

struct AbiDriverOptions {
  bool cli_client_compatibility = false;
  std::optional<AbiRuntimeAuthorizationOptions> authorization;
  KIV_RECORD(AbiDriverOptions);
};

// The reader's message on failure; the host reports it as "invalid
// configured host options: {}".
Expected<AbiDriverOptions, std::string> parse_driver_options(const Json& value);
// The same from JSON text (a member given twice is refused).
Expected<AbiDriverOptions, std::string> parse_driver_options_text(std::string_view text);

struct RuntimeAuthorizationCeiling {
  std::optional<std::string> user_policy_path;
  std::optional<std::string> managed_policy_path;
  std::chrono::seconds max_session_ttl{0};
  std::chrono::seconds max_idle_ttl{0};
  std::set<TrustedSessionMode> allowed_modes;
  bool unrestricted_acknowledged = false;
  bool explicit_ceiling = true;
};

// The agent cursor's look and motion as the cursor overlay takes them; the
// runtime only carries them to its start-up.
struct AgentCursorSettings {
  std::string theme_name = "default";
  std::string theme_id = "kiv.default";
  std::array<double, 13> motion = {0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 120, 900, 300, 200, 80};
  std::uint32_t badge_size = 4;
  std::array<std::uint8_t, 4> badge_bytes = {2, 2, 2, 2};
  std::uint8_t badge_style = 2;
  bool enabled = true;
  bool second_switch = false;
  bool operator==(const AgentCursorSettings&) const = default;
};
AgentCursorSettings default_cursor_settings();

struct DirectRuntimeOptions {
  AgentCursorSettings cursor = default_cursor_settings();
  bool agent_cursor_enabled = false;
  bool cursor_overlay_flag = false;
  std::optional<RuntimeAuthorizationCeiling> authorization_ceiling;
  std::optional<TrustedSessionMode> permission_mode;
  std::shared_ptr<const core::LoadedCapabilityManifest> capability_manifest;
  // Called once with the platform's tool registry during start-up.
  std::function<void(core::ToolRegistry&)> tool_registry_hook;
  // The host that answers consent requests instead of the driver's prompts.
  std::shared_ptr<core::ConfirmationProvider> authorization_host;
  // Kept alive by the runtime and released last.
  std::shared_ptr<void> host_object;
  bool cli_client_compatibility = false;
  bool prepare_session_environment = true;
};

// Consumes the document. Failure: the configuration message.
Expected<DirectRuntimeOptions, std::string> resolve_runtime_options(AbiDriverOptions options);

// The manifest path of a ceiling: either member, or both when byte-equal;
// both and different: "compatibility capability manifest path conflicts with
// its deprecated bounded-manifest alias".
Expected<std::optional<std::string>, std::string> explicit_compatibility_manifest_path(
    const AbiRuntimeAuthorizationOptions& options);

// The flag rule: trimmed, lower-cased "1", "on", "yes" or "true".
bool env_flag(const char* name);

// ["standard", ...] in the given order.
Json mode_names_json(const std::vector<std::string>& names);

}  // namespace kiv::sdk
