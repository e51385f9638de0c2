#include "kiv/core/authz/consent_flow.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/call_identity.hpp"
#include "kiv/core/refusal.hpp"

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

Task<ExactIdentityResult> obtain_exact_identity_consent(const ExactIdentityConsent& params,
                                                        ProtectedConsentService& service,
                                                        LaunchedProcessStore& launched, DriverTool& tool,
                                                        const Json& args, const ConsentAuthorization& auth,
                                                        const ConsentSessionIdentity& identity) {
  if (auth.mode == PermissionMode::unrestricted && !auth.manifest) co_return ExactIdentityResult(AnyJson(Json(nullptr)));
  auto answer = co_await tool.protected_resource_identity(params.capability, args);
  if (answer.error)
    co_return ExactIdentityResult(refused_result(answer.error->code.value_or("protected_resource_scope_invalid"),
                                                 answer.error->message));
  if (!answer.identity)
    co_return ExactIdentityResult(refused_result("protected_resource_scope_invalid",
                                                 "the concrete tool cannot attest an exact protected resource scope"));
  Json resource = answer.identity->get();
  if (params.capability == "process_control" && resource.is_object()) {
    bool owned = false;
    auto fp = resource.find("fingerprint");
    if (fp != resource.end() && fp->is_object() && identity.public_label) {
      auto pid = fp->find("pid");
      if (pid != fp->end() && pid->is_number_integer() &&
          !(pid->is_number_unsigned() && pid->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        owned = launched.has_consent_approval(*identity.public_label, pid->get<std::int64_t>());
    }
    resource["driver_owned"] = owned;
  }
  auto result = co_await service.request_protected_consent(resource, params.idle_timeout, params.absolute_lifetime,
                                                           auth, params.capability, identity, params.prompt,
                                                           params.risk);
  if (auto* outcome = std::get_if<AuthorizationOutcome>(&result))
    co_return ExactIdentityResult(authorization_refusal(*outcome));
  co_return ExactIdentityResult(AnyJson(resource));
}

Task<std::optional<ToolResult>> check_scope_staleness(ProtectedConsentService& service, DriverTool& tool,
                                                      std::string_view capability, const Json& args,
                                                      const ConsentAuthorization& auth,
                                                      const ConsentSessionIdentity& identity, const Json& approved) {
  if (auth.mode == PermissionMode::unrestricted && !auth.manifest) co_return std::nullopt;
  Json copy = approved;
  if (capability == "process_control" && copy.is_object()) swap_remove(copy, "driver_owned");
  auto refusal = co_await tool.reprove_protected_resource(capability, args, copy);
  if (!refusal) co_return std::nullopt;
  if (auto approval = service.revoke_protected_grants(identity, capability, approved)) approval->revoke();
  co_return refused_result(refusal->code.value_or("protected_resource_scope_stale"), refusal->message);
}

std::function<void(std::string_view)> session_state_observer(SessionTeardownStores stores) {
  return [stores = std::move(stores)](std::string_view label) {
    unmark_cursor_session(label);
    if (auto grants = stores.consent_grants.lock()) {
      bool keep = stores.keeps_consent && stores.keeps_consent(label);
      if (!keep) grants->remove_key(label);
    }
    if (auto captures = stores.captures.lock()) captures->end_session_captures(label);
    if (auto service = stores.consent_service.lock()) {
      // Every holder of these approvals sees them revoked at once; the list
      // is released here.
      auto approvals = service->revoke_label_grants(label);
      for (const auto& a : approvals) a.revoke();
    }
  };
}

}  // namespace kiv::core
