// Permission policies: the operator's rules deciding, for every tool call,
// whether that tool may run with those arguments.
//
// A policy path names a Rego module (.rego), a directory of Rego modules (its
// regular *.rego files, any letter case, not recursive, added in file-name
// byte order) or a YAML tool policy (.yaml, .yml). Rego policies are
// evaluated with the entry rule data.kiv.policy.allow against the input
// document {"server": "kiv-driver", "tool": <canonical name>, "arguments":
// <arguments without internal keys>}; true allows, false or undefined denies,
// anything else is an evaluation error. A policy that does not load gives a
// failure and nothing half-loaded; the pipeline then refuses every call.
//
// The loaded form is the pipeline's ToolPolicy (tool_policy.hpp). It is
// immutable and evaluated from any number of threads at once without
// locking: every Rego evaluation runs on state of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/gate/policy_failure.hpp"
#include "kiv/core/pipeline/tool_policy.hpp"

namespace kiv::rego {
class Policy;
}

namespace kiv::core {

inline constexpr std::string_view kPolicyEntryRule = "data.kiv.policy.allow";

// Loads a policy file or directory (see the header comment).
Expected<ToolPolicy, PolicyFailure> load_permission_policy(const std::string& path);

// Adds the modules in the given order (a non-empty list), then probes the
// entry rule once with an empty call.
Expected<std::shared_ptr<const RegoToolPolicy>, PolicyFailure> compile_rego_policy(
    const std::vector<std::string>& paths);

PolicyVerdict evaluate_rego_tool_policy(const rego::Policy& evaluator, std::string_view tool, const Json& arguments);

// The verdict of either kind of policy on one call.
PolicyVerdict evaluate_permission_policy(const ToolPolicy& policy, std::string_view tool, const Json& arguments);

// The name-only answer used when tools are listed. A Rego policy is asked
// with an empty arguments object and lists the tool only when that call is
// allowed.
bool policy_lists_tool(const ToolPolicy& policy, std::string_view tool);

// The process's managed and user policy sources as the pipeline consults
// them: the sources the permission configuration loaded once, with their
// digests (KIV_DRIVER_MANAGED_POLICY_FILE, KIV_DRIVER_POLICY_FILE). A source
// that failed to load refuses every call.
std::shared_ptr<ToolPolicies> configured_tool_policies();

}  // namespace kiv::core
