#include "kiv/core/authz/consent_flow.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/sessions/session_records.hpp"

namespace kiv::core {

Expected<DriverTool*, std::string> require_display_identity(DriverTool* tool) {
  if (tool == nullptr) return unexpected(std::string("display identity is unavailable"));
  return tool;
}

std::optional<ExactIdentityConsent> exact_identity_consent_of(std::string_view capability) {
  using std::chrono::seconds;
  if (capability == "browser_bound_input")
    return ExactIdentityConsent{seconds(1800), seconds(28800), "browser_bound_input",
                                "Allow Kiv to control this exact authenticated browser tab", 2};
  if (capability == "browser_consequential_action")
    return ExactIdentityConsent{seconds(300), seconds(1800), "browser_consequential_action",
                                "Allow Kiv to resolve this exact page-owned browser dialog", 3};
  if (capability == "process_control")
    return ExactIdentityConsent{seconds(120), seconds(600), "process_control",
                                "Allow Kiv to force-terminate this exact process instance", 3};
  return std::nullopt;
}

namespace {

// Unrestricted mode without a manifest asks for no identity and no re-proof.
bool exact_identity_skipped(const ConsentCaller& caller) {
  const AuthorizationContext* auth = caller.authorization;
  return auth != nullptr && auth->mode == PermissionMode::unrestricted && !auth->manifest;
}

// Whether the pid at /fingerprint/pid of a process identity (an integer
// within the signed 64-bit range) was launched under the key.
bool launched_under(const Json& identity, LaunchedProcessStore& launched, std::string_view launch_key) {
  if (!identity.is_object()) return false;
  auto fp = identity.find("fingerprint");
  if (fp == identity.end() || !fp->is_object()) return false;
  auto pid = fp->find("pid");
  if (pid == fp->end() || !pid->is_number_integer()) return false;
  if (pid->is_number_unsigned() && pid->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return launched.has_consent_approval(launch_key, pid->get<std::int64_t>());
}

}  // namespace

Task<ExactIdentityResult> obtain_exact_identity_consent(const ExactIdentityConsent& params, ConsentService* service,
                                                        LaunchedProcessStore& launched, std::string_view launch_key,
                                                        DriverTool& tool, const Json& args,
                                                        const ConsentCaller& caller) {
  if (exact_identity_skipped(caller)) co_return ExactIdentityResult(AnyJson(Json(nullptr)));
  auto answer = co_await tool.protected_resource_identity(params.capability, args);
  if (answer.error)
    co_return ExactIdentityResult(refused_result(answer.error->code.value_or("protected_resource_scope_invalid"),
                                                 answer.error->message));
  if (!answer.identity)
    co_return ExactIdentityResult(refused_result("protected_resource_scope_invalid",
                                                 "the concrete tool cannot attest an exact protected resource scope"));
  Json resource = answer.identity->get();
  // The tool's own mark, if any, is replaced.
  if (params.capability == "process_control" && resource.is_object())
    set_member(resource, "driver_owned", launched_under(resource, launched, launch_key));
  ConsentDescriptor descriptor;
  descriptor.capability = std::string(params.capability);
  descriptor.resource = AnyJson(resource);
  descriptor.prompt = std::string(params.prompt);
  descriptor.idle_timeout_s = static_cast<std::uint64_t>(params.idle_timeout.count());
  descriptor.absolute_lifetime_s = static_cast<std::uint64_t>(params.absolute_lifetime.count());
  descriptor.risk = params.risk;
  auto outcome = co_await request_consent(service, descriptor, caller);
  if (auto* refused = std::get_if<AuthorizationOutcome>(&outcome))
    co_return ExactIdentityResult(authorization_refusal(*refused));
  co_return ExactIdentityResult(AnyJson(std::move(resource)));
}

Task<std::optional<ToolResult>> check_scope_staleness(ConsentService* service, DriverTool& tool,
                                                      std::string_view capability, const Json& args,
                                                      const ConsentCaller& caller, const Json& approved) {
  if (exact_identity_skipped(caller)) co_return std::nullopt;
  // The ownership mark is the driver's, not part of what the tool proves.
  Json copy = approved;
  if (capability == "process_control" && copy.is_object()) swap_remove(copy, "driver_owned");
  auto refusal = co_await tool.reprove_protected_resource(capability, args, copy);
  if (!refusal) co_return std::nullopt;
  if (service != nullptr) service->revoke_protected_grants(caller, capability, approved);
  co_return refused_result(refusal->code.value_or("protected_resource_scope_stale"), refusal->message);
}

std::function<void(std::string_view)> session_state_observer(SessionTeardownStores stores) {
  return [stores = std::move(stores)](std::string_view label) {
    unmark_cursor_session(label);
    const bool keep = stores.keeps_consent && stores.keeps_consent(label);
    if (!keep) {
      if (auto grants = stores.consent_grants.lock()) grants->remove_key(label);
      if (auto launched = stores.launched.lock()) launched->remove_key(label);
    }
    if (auto captures = stores.captures.lock()) captures->end_session_captures(label);
    if (auto records = stores.session_records.lock()) records->remove_owned_by(label);
    if (auto service = stores.consent_service.lock()) {
      // Every holder of these approvals sees them revoked at once; the list
      // is released here.
      auto approvals = service->revoke_label_grants(label);
      for (const auto& a : approvals) a.revoke();
    }
  };
}

}  // namespace kiv::core
