#include "kiv/core/pipeline/policy_decisions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/gate/permission_policy.hpp"
#include "kiv/core/pipeline/refusal.hpp"

namespace kiv::core {

std::optional<ToolResult> authorization_context_refusal(LeaseState state) {
  const char *code, *message;
  switch (state) {
    case LeaseState::active: return std::nullopt;
    case LeaseState::idle_expired:
      code = "permission_denied", message = "authorization context idle timeout exceeded";
      break;
    case LeaseState::expired: code = "permission_denied", message = "authorization context expired"; break;
    case LeaseState::revoked:
      code = "authorization_revoked", message = "this session authorization context has been revoked";
      break;
    default: return std::nullopt;
  }
  ToolResult r = error_result_from_str(message);
  Json refusal = Json::object();
  refusal["code"] = code;
  refusal["message"] = message;
  refusal["authorization_phase"] = lease_state_word(state);
  Json s = Json::object();
  s["status"] = "refused";
  s["refusal"] = std::move(refusal);
  r.set_structured(std::move(s));
  return r;
}

std::string format_policy_error(const PolicyError& error) {
  switch (error.kind) {
    case PolicyError::Kind::PermissionDenied: return "Permission denied: " + error.message;
    case PolicyError::Kind::Evaluation: return "Policy evaluation error: " + error.message;
    case PolicyError::Kind::Loading: return "Policy loading error: " + error.message;
  }
  return error.message;
}

namespace {

std::string_view current_name(std::string_view tool) {
  if (tool == "type_text_chars") return "type_text";
  if (tool == "run_actions") return "run_steps";
  return tool;
}


}  // namespace

Expected<RiskClass, PolicyError> evaluate_tool_policies(std::string_view tool, const Json& args,
                                                        const AuthorizationContext& context, const PolicyInputs& in) {
  using K = PolicyError::Kind;
  static constexpr std::string_view kSelfTargetTools[] = {
      "drag",          "page",        "click",        "scroll",           "hotkey",          "kill_app",
      "type_text",     "type_text_chars", "press_key", "set_value",       "right_click",     "double_click",
      "verify_state",  "bring_to_front", "browser_prepare", "get_window_state", "get_accessibility_tree"};
  if (std::find(std::begin(kSelfTargetTools), std::end(kSelfTargetTools), tool) != std::end(kSelfTargetTools) &&
      args.is_object()) {
    auto pid = args.find("pid");
    if (pid != args.end() && pid->is_number_integer() &&
        (!pid->is_number_unsigned() || pid->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) &&
        pid->get<std::int64_t>() == in.own_pid)
      return unexpected(PolicyError{K::PermissionDenied, "Kiv Driver refuses operations that target its own authorization process"});
  }
  if (context.lease && context.lease->session_authorization_deadline() != LeaseState::active)
    return unexpected(PolicyError{K::PermissionDenied, "authorization context expired"});

  const PolicySlot& managed = in.policies->managed();
  if (managed.state == PolicySlot::State::load_error)
    return unexpected(PolicyError{K::Loading, "managed policy: " + managed.error});
  const PolicySlot& user = in.policies->user();
  if (user.state == PolicySlot::State::load_error)
    return unexpected(PolicyError{K::Loading, "user policy: " + user.error});

  if (managed.state == PolicySlot::State::loaded || user.state == PolicySlot::State::loaded) {
    Json stripped = args;
    strip_internal_arguments(stripped);
    std::string_view name = current_name(tool);
    for (auto [slot, label] : {std::pair{&managed, "managed"}, std::pair{&user, "user"}}) {
      if (slot->state != PolicySlot::State::loaded) continue;
      auto verdict = evaluate_permission_policy(*slot->policy, name, stripped);
      if (verdict.kind == PolicyVerdict::Kind::denied)
        return unexpected(PolicyError{K::PermissionDenied, std::string(label) + " policy: " + verdict.text});
      if (verdict.kind == PolicyVerdict::Kind::error)
        return unexpected(PolicyError{K::Evaluation, std::string(label) + " policy: " + verdict.text});
    }
  }

  RiskClass risk = call_risk_class(tool, args);
  if (risk.tier == kUnclassifiedTier)
    return unexpected(PolicyError{K::PermissionDenied, "tool '" + std::string(tool) + "' has no reviewed risk classification"});

  if (context.mode == PermissionMode::bounded && !context.manifest)
    return unexpected(PolicyError{K::Loading, "bounded mode capability manifest is unavailable"});
  if (context.manifest) {
    if (auto invalid = context.manifest->check_validity(context.mode, unix_millis(*in.clock)))
      return unexpected(PolicyError{K::PermissionDenied, *invalid});
    switch (context.manifest->tool_decision(current_name(tool))) {
      case ManifestToolDecision::denied:
        return unexpected(PolicyError{K::PermissionDenied, "capability manifest denies tool '" + std::string(tool) + "'"});
      case ManifestToolDecision::outside:
        return unexpected(PolicyError{K::PermissionDenied, "tool '" + std::string(tool) + "' is outside the capability manifest"});
      case ManifestToolDecision::allowed: break;
    }
    if (auto outside = context.manifest->bounded_resource_of_call(tool, args))
      return unexpected(PolicyError{K::PermissionDenied, *outside});
  }
  return risk;
}

bool tool_listed_by_policy(const ToolPolicy& policy, std::string_view tool) {
  return policy_lists_tool(policy, current_name(tool));
}

std::optional<PolicyError> policy_load_error(ToolPolicies& policies) {
  const auto& managed = policies.managed();
  if (managed.state == PolicySlot::State::load_error)
    return PolicyError{PolicyError::Kind::Loading, "managed policy: " + managed.error};
  const auto& user = policies.user();
  if (user.state == PolicySlot::State::load_error)
    return PolicyError{PolicyError::Kind::Loading, "user policy: " + user.error};
  return std::nullopt;
}

}  // namespace kiv::core
