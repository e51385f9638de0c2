// The capability classes of the driver (the adapter inventory), the risk
// tiers of tool names, the classification of a call into classes, and the
// published capability catalogue.
//
// The inventory is constant data: sixteen records in a fixed order, shared by
// every thread without locking. Classification is a pure function of the
// tool name and a few argument values; it never looks at the mode, the
// session or any policy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"

namespace kiv::core {

enum class Exposure : std::uint8_t { active = 0, metadata_only = 1, not_exposed = 2 };
enum class ProfileBehaviorClass : std::uint8_t {
  routine = 0,
  grant_in_standard = 1,
  bounded_or_unrestricted = 2,
  unrestricted_only = 3,
  denied = 4,
};
enum class ModeBehavior : std::uint8_t { allow = 0, deny = 1, require_grant = 2, manifest = 3 };
enum class RiskTier : std::uint8_t { r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, unclassified = 5 };

std::string_view exposure_word(Exposure e);
std::string_view profile_behavior_word(ProfileBehaviorClass c);
std::string_view mode_behavior_word(ModeBehavior b);
// "r0" .. "r4", "unclassified"; a byte above 5 reads as unclassified.
std::string_view risk_tier_word(RiskTier t);
std::string_view risk_tier_word(std::uint8_t t);

// How a permission mode treats a class of the given profile behaviour.
ModeBehavior mode_behavior(ProfileBehaviorClass c, PermissionMode mode);

// One capability class (adapter) of the inventory.
struct AdapterDescriptor {
  std::string_view id;
  std::span<const std::string_view> operations;
  Exposure state = Exposure::active;
  RiskTier risk_class = RiskTier::unclassified;
  std::string_view resource_kind;
  std::span<const std::string_view> scope_keys;
  std::optional<std::string_view> grant_type;
  std::optional<std::uint64_t> idle_ttl_seconds;
  std::optional<std::uint64_t> absolute_ttl_seconds;
  std::string_view authorization_requirement;
  std::span<const std::string_view> revocation_triggers;
  std::optional<std::string_view> refusal_code;
  std::string_view authorization_source;
  // standard, bounded, unrestricted
  std::array<Exposure, 3> enforcement_by_mode{};
  ProfileBehaviorClass profile_behavior_class = ProfileBehaviorClass::denied;
};

// The sixteen records in catalogue order.
std::span<const AdapterDescriptor> adapter_inventory();
// The record with exactly that id, or null.
const AdapterDescriptor* find_adapter(std::string_view id);

// The classes a call exercises, in the fixed class order, each once.
std::vector<const AdapterDescriptor*> classify_capabilities(std::string_view tool, const Json& args);
// For set_config with object arguments: the first of `keys` that the
// arguments hold, whatever its value.
std::optional<std::string_view> first_present_config_key(std::span<const std::string_view> keys,
                                                         std::string_view tool, const Json& args);

// The risk of a tool name: its tier, whether the risk depends on the
// operation asked for, and whether no exposed class enforces it.
struct ToolRiskProfile {
  RiskTier tier = RiskTier::unclassified;
  bool operation_sensitive = false;
  bool metadata_only = true;
  bool operator==(const ToolRiskProfile&) const = default;
};
// Exact, case-sensitive, no trimming and no aliasing of old names. (risk.hpp's
// tool_risk_class packs the same answer in the pipeline's form.)
ToolRiskProfile tool_risk_profile(std::string_view tool);

// The capability catalogue: {"tools": tools_entries, "capability_version":
// "1", "schema_version": "1", "enforcement_adapters": [...]}. The caller
// passes the tools/list entries of its registry in registration order.
Json build_capability_catalogue(const Json& tools_entries);

// The mask of redacted argument values.
inline constexpr std::string_view kRedactedValue = "[redacted]";
// A copy of the arguments with prompt texts, clipboard contents and local
// paths, download destinations, upload lists and internal routing keys
// masked or removed.
Json redact_call_arguments(std::string_view tool, const Json& args);

}  // namespace kiv::core
