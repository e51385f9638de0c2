// Whether a call may run at all, decided before any session or consent
// step: the authorization context's state, the driver's guard against
// acting on itself, the managed and user tool policies, the call's risk
// class and the capability manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/risk.hpp"
#include "kiv/core/pipeline/tool_policy.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// The refusal of an authorization context that is no longer active.
std::optional<ToolResult> authorization_context_refusal(LeaseState state);

struct PolicyError {
  enum class Kind { PermissionDenied, Evaluation, Loading } kind = Kind::PermissionDenied;
  std::string message;
};
// "Permission denied: {}", "Policy evaluation error: {}", "Policy loading error: {}"
std::string format_policy_error(const PolicyError& error);

struct PolicyInputs {
  ToolPolicies* policies = nullptr;
  const Clock* clock = nullptr;
  // The driver's own process id.
  std::int64_t own_pid = 0;
};

// The call's risk class, or the first policy refusal.
Expected<RiskClass, PolicyError> evaluate_tool_policies(std::string_view tool, const Json& args,
                                                        const AuthorizationContext& context, const PolicyInputs& inputs);

// Whether one loaded policy lets a tool be listed (names mapped to their
// current names first).
bool tool_listed_by_policy(const ToolPolicy& policy, std::string_view tool);
// The loading error to report when a configured policy failed to load.
std::optional<PolicyError> policy_load_error(ToolPolicies& policies);

}  // namespace kiv::core
