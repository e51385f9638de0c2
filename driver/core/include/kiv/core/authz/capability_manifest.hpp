// The capability manifest: the loader that turns a YAML file into a checked
// manifest (or one error text), the checks of its values, and the
// bounded-mode checks that compare one tool call with it.
//
// A loaded manifest owns all its parts and never changes; it is shared by
// reference between the sessions that work under it. Every check returns
// nothing (success) or one refusal sentence; nothing is logged or thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/authz/manifest_records.hpp"
#include "kiv/core/clock.hpp"

namespace kiv::core {

enum class TerminateScope : std::uint8_t { deny, driver_launched, any };

struct ApplicationGrant {
  // Exactly one of the two is present.
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  bool launch = false;
  bool windows_all = true;
  TerminateScope terminate = TerminateScope::deny;
  bool operator==(const ApplicationGrant&) const = default;
};

struct DirectoryRoot {
  std::string path;
  bool recursive = false;
  bool operator==(const DirectoryRoot&) const = default;
};

struct PathGrant {
  std::set<std::string> paths;
  std::vector<DirectoryRoot> directory_roots;
  bool operator==(const PathGrant&) const = default;
};

using PidWindow = std::pair<std::int64_t, std::uint64_t>;

// The checked manifest. Implements the pipeline's manifest interface.
class LoadedCapabilityManifest final : public CapabilityManifest {
 public:
  // Wall-clock deadline in milliseconds since the Unix epoch; present exactly
  // when expires_after was declared.
  std::optional<std::uint64_t> expires_at_ms;
  // Seconds.
  std::optional<std::uint64_t> idle_timeout;
  std::set<std::string> allow;
  std::set<std::string> deny;
  std::set<std::string> ask;
  std::set<PidWindow> browser_existing_profiles;
  std::set<std::string> browser_origins;
  bool existing_profile_declared = false;
  std::set<std::int64_t> desktop_applications;
  std::vector<ApplicationGrant> applications;
  std::set<PidWindow> desktop_windows;
  bool desktop_display = false;
  PathGrant files_read;
  PathGrant files_write;
  std::vector<std::string> files_deny_paths;
  std::set<std::string> clipboard_content_kinds;
  std::set<std::int64_t> terminate_pids;
  std::vector<std::pair<std::string, AnyJson>> configuration_changes;
  std::set<std::string> history_operations;
  std::string digest;
  std::uint32_t version = 0;

  std::optional<std::string> check_validity(PermissionMode mode, std::uint64_t now_unix_ms) const override;
  ManifestToolDecision tool_decision(std::string_view tool) const override;
  std::optional<std::string> bounded_resource_of_call(std::string_view tool, const Json& args) const override;
  std::optional<std::string> protected_resource_descriptor(std::string_view capability,
                                                           const Json& descriptor) const override;
  const std::vector<std::string>& files_deny() const override { return files_deny_paths; }

  // Nothing when the URL's or origin's canonical form is a declared origin.
  std::optional<std::string> check_browser_origin(std::string_view url_or_origin) const;
  bool application_entry_matches(const Json& descriptor, bool windows_required) const;
};

// Reads and checks a manifest file; the deadline of expires_after is fixed
// from `clock` at this call. The first failure is the result.
Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string> load_capability_manifest(
    std::string_view path, const Clock& clock = *system_clocks());

// The checks of a manifest's mode rules: bounded needs both lifetimes, and
// no mode takes an expired manifest. `now_unix_ms` is the wall clock.
std::optional<std::string> check_manifest_for_mode(const LoadedCapabilityManifest& manifest, PermissionMode mode,
                                                   std::uint64_t now_unix_ms);

// "30m" and the like: whole seconds, or the error text.
Expected<std::uint64_t, std::string> parse_manifest_duration(std::string_view text);
// Trimmed, old names mapped, every name a reviewed tool, none twice.
Expected<std::set<std::string>, std::string> check_tool_set(std::string_view set_name,
                                                            const std::vector<std::string>& tools);

// Resolves an absolute path that may not exist yet through its deepest
// existing ancestor; the error is the reason.
Expected<std::string, std::string> resolve_path_safely(std::string_view path);
Expected<std::set<std::int64_t>, std::string> check_pid_list(std::string_view label,
                                                             const std::vector<std::int64_t>& pids);
Expected<std::vector<ApplicationGrant>, std::string> check_application_resources(
    const std::vector<RawApplicationResource>& apps);
Expected<PathGrant, std::string> check_path_resources(std::string_view label,
                                                      const std::vector<RawPathResource>& entries,
                                                      std::uint32_t version);
Expected<std::vector<std::string>, std::string> check_path_list(std::string_view label,
                                                                const std::vector<std::string>& paths);
// The first tool of the origin-bypass list that the allow set holds.
std::optional<std::string_view> first_origin_bypass_tool(const std::set<std::string>& allow);

// Path relations, compared component by component.
bool path_within_scope(std::string_view path, const PathGrant& grant);
bool paths_overlap(std::string_view path, const std::vector<std::string>& paths);
// A drive letter, a colon and a separator, or two leading backslashes.
bool is_windows_absolute_path(std::string_view text);
std::optional<std::string> normalize_windows_path(std::string_view text);

}  // namespace kiv::core
