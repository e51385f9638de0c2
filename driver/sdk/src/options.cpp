#include "kiv/sdk/options.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/pipeline/policy_decisions.hpp"
#include "kiv/core/pipeline/tool_policy.hpp"

namespace kiv::sdk {

namespace {

const std::vector<std::string_view> kModeWords = {"standard", "autonomous", "bounded", "unrestricted"};

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> canonical_env_path(const char* variable) {
  auto raw = env_text(variable);
  if (!raw) return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::canonical(*raw, ec);
  if (ec) return std::nullopt;
  return p.string();
}

}  // namespace

std::string_view mode_name(TrustedSessionMode mode) {
  switch (mode) {
    case TrustedSessionMode::standard: return "standard";
    case TrustedSessionMode::bounded: return "bounded";
    case TrustedSessionMode::unrestricted: return "unrestricted";
  }
  return "standard";
}

core::PermissionMode to_permission_mode(TrustedSessionMode mode) { return static_cast<core::PermissionMode>(mode); }
TrustedSessionMode from_permission_mode(core::PermissionMode mode) { return static_cast<TrustedSessionMode>(mode); }

Expected<TrustedSessionMode, std::string> read_trusted_session_mode(const Json& value) {
  const std::string* word = nullptr;
  if (value.is_string()) {
    word = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) return unexpected(contract::invalid_value(value, "map with a single key"));
    word = &value.begin().key();
  } else {
    return unexpected(contract::invalid_type(value, "string or map"));
  }
  std::optional<TrustedSessionMode> mode;
  if (*word == "standard") mode = TrustedSessionMode::standard;
  if (*word == "bounded" || *word == "autonomous") mode = TrustedSessionMode::bounded;
  if (*word == "unrestricted") mode = TrustedSessionMode::unrestricted;
  if (!mode) return unexpected(contract::unknown_variant(*word, kModeWords));
  if (value.is_object() && !value.begin().value().is_null())
    return unexpected(contract::invalid_type(value.begin().value(), "unit"));
  return *mode;
}

contract::ReadError ModeValue::read_json(const Json& value, ModeValue& out) {
  auto mode = read_trusted_session_mode(value);
  if (!mode) return mode.error();
  out.mode = *mode;
  return std::nullopt;
}

void ModeValue::write_json(const ModeValue& value, Json& out) { out = std::string(mode_name(value.mode)); }

Json ModeValue::json_schema(contract::SchemaGen&) {
  Json s = Json::object();
  s["type"] = "string";
  s["enum"] = Json::array({"standard", "autonomous", "bounded", "unrestricted"});
  return s;
}

const contract::RecordDesc& AbiRuntimeAuthorizationOptions::describe() {
  using T = AbiRuntimeAuthorizationOptions;
  static const contract::RecordDesc d =
      contract::RecordBuilder<T>("AbiRuntimeAuthorizationOptions")
          .deny_unknown()
          .req<&T::allowed_modes>("allowed_modes")
          .req<&T::compatibility_mode>("compatibility_mode")
          .dflt<&T::compatibility_capability_manifest_path>("compatibility_capability_manifest_path")
          .dflt<&T::compatibility_bounded_manifest_path>("compatibility_bounded_manifest_path")
          .req<&T::unrestricted_acknowledged>("unrestricted_acknowledged")
          .req<&T::max_session_ttl_seconds>("max_session_ttl_seconds")
          .req<&T::max_idle_ttl_seconds>("max_idle_ttl_seconds")
          .build();
  return d;
}

const contract::RecordDesc& AbiDriverOptions::describe() {
  static const contract::RecordDesc d = contract::RecordBuilder<AbiDriverOptions>("AbiDriverOptions")
                                            .deny_unknown()
                                            .dflt<&AbiDriverOptions::cli_client_compatibility>("cli_client_compatibility")
                                            .dflt<&AbiDriverOptions::authorization>("authorization")
                                            .build();
  return d;
}

Expected<AbiDriverOptions, std::string> parse_driver_options(const Json& value) {
  return contract::read<AbiDriverOptions>(value);
}

Expected<AbiDriverOptions, std::string> parse_driver_options_text(std::string_view text) {
  auto value = parse_record_text(text);
  if (!value) return unexpected(std::move(value).error());
  return parse_driver_options(*value);
}

AgentCursorSettings default_cursor_settings() { return AgentCursorSettings{}; }

bool env_flag(const char* name) { return core::env_flag_enabled(name); }

Json mode_names_json(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

Expected<std::optional<std::string>, std::string> explicit_compatibility_manifest_path(
    const AbiRuntimeAuthorizationOptions& o) {
  const auto& current = o.compatibility_capability_manifest_path;
  const auto& old = o.compatibility_bounded_manifest_path;
  if (current && old && *current != *old)
    return unexpected(std::string("compatibility capability manifest path conflicts with its deprecated bounded-manifest alias"));
  if (current) return current;
  return old;
}

Expected<DirectRuntimeOptions, std::string> resolve_runtime_options(AbiDriverOptions document) {
  DirectRuntimeOptions out;
  out.cli_client_compatibility = document.cli_client_compatibility;
  // A runtime is never built over a policy that failed to load, whatever
  // its authorization options: it would refuse every call.
  if (auto err = core::policy_load_error(*core::process_tool_policies()))
    return unexpected("configured policy is invalid: " + core::format_policy_error(*err));
  if (!document.authorization) return out;
  const AbiRuntimeAuthorizationOptions ceiling = std::move(*document.authorization);
  const TrustedSessionMode compat = ceiling.compatibility_mode.mode;

  if (env_present("KIV_DRIVER_PERMISSION_MODE") || env_present("KIV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS")) {
    const auto& env_mode = core::configured_permission_mode();
    if (!env_mode)
      return unexpected("explicit runtime authorization conflicts with invalid compatibility environment: " +
                        env_mode.error());
    TrustedSessionMode trusted = from_permission_mode(*env_mode);
    if (trusted != compat)
      return unexpected("explicit compatibility mode '" + std::string(mode_name(compat)) +
                        "' conflicts with trusted environment mode '" + std::string(mode_name(trusted)) + "'");
  }

  bool names_unrestricted = false;
  for (const auto& m : ceiling.allowed_modes) names_unrestricted |= m.mode == TrustedSessionMode::unrestricted;
  if (names_unrestricted && env_flag("KIV_DRIVER_DISABLE_UNRESTRICTED"))
    return unexpected(
        std::string("explicit runtime ceiling conflicts with managed configuration disabling unrestricted mode"));

  auto env_manifest = env_text("KIV_DRIVER_CAPABILITY_MANIFEST_FILE");
  auto env_alias = env_text("KIV_DRIVER_SESSION_POLICY_FILE");
  if (env_manifest && env_alias && *env_manifest != *env_alias)
    return unexpected(std::string("capability manifest environment path conflicts with its deprecated session-policy alias"));
  std::optional<std::string> env_path = env_manifest ? env_manifest : env_alias;
  if (env_path) {
    auto explicit_path = explicit_compatibility_manifest_path(ceiling);
    if (!explicit_path) return unexpected(std::move(explicit_path).error());
    if (!*explicit_path)
      return unexpected(
          std::string("explicit runtime authorization conflicts with a compatibility capability-manifest environment value"));
    std::error_code ec;
    auto env_canonical = std::filesystem::canonical(*env_path, ec);
    if (ec) return unexpected("canonicalize compatibility capability manifest " + *env_path + ": " + ec.message());
    auto explicit_canonical = std::filesystem::canonical(**explicit_path, ec);
    if (ec)
      return unexpected("canonicalize explicit compatibility capability manifest " + **explicit_path + ": " +
                        ec.message());
    if (env_canonical != explicit_canonical)
      return unexpected(std::string("explicit compatibility capability manifest conflicts with the trusted environment path"));
  } else if (env_flag("KIV_DRIVER_CAPABILITY_MANIFEST_APPROVED") || env_flag("KIV_DRIVER_SESSION_POLICY_APPROVED")) {
    auto explicit_path = explicit_compatibility_manifest_path(ceiling);
    if (!explicit_path) return unexpected(std::move(explicit_path).error());
    if (!*explicit_path)
      return unexpected(
          std::string("explicit runtime authorization conflicts with a compatibility capability-manifest approval"));
  }

  std::set<TrustedSessionMode> modes;
  for (const auto& m : ceiling.allowed_modes) modes.insert(m.mode);
  if (modes.empty()) return unexpected(std::string("runtime authorization ceiling must allow at least one mode"));

  const std::uint64_t s = ceiling.max_session_ttl_seconds;
  const std::uint64_t i = ceiling.max_idle_ttl_seconds;
  if (i == 0 || s < i)
    return unexpected(
        std::string("runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"));

  if (modes.count(TrustedSessionMode::unrestricted) && !ceiling.unrestricted_acknowledged)
    return unexpected(std::string("unrestricted runtime ceiling requires trusted launch-time acknowledgement"));

  RuntimeAuthorizationCeiling resolved;
  const auto& user = core::configured_user_policy();
  const auto& managed = core::configured_managed_policy();
  if (user && *user) resolved.user_policy_path = canonical_env_path("KIV_DRIVER_POLICY_FILE");
  if (managed && *managed) resolved.managed_policy_path = canonical_env_path("KIV_DRIVER_MANAGED_POLICY_FILE");

  auto manifest_path = explicit_compatibility_manifest_path(ceiling);
  if (!manifest_path) return unexpected(std::move(manifest_path).error());
  if (*manifest_path) {
    auto loaded = core::load_capability_manifest(**manifest_path);
    if (!loaded) return unexpected(loaded.error());
    out.capability_manifest = std::move(*loaded);
  }

  resolved.max_session_ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(s, INT64_MAX)));
  resolved.max_idle_ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(i, INT64_MAX)));
  resolved.allowed_modes = std::move(modes);
  resolved.unrestricted_acknowledged = ceiling.unrestricted_acknowledged;
  resolved.explicit_ceiling = true;
  out.authorization_ceiling = std::move(resolved);
  out.permission_mode = compat;
  return out;
}

}  // namespace kiv::sdk
