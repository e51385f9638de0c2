#include "kiv/sdk/authorization_host.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/authorization.hpp"

namespace kiv::sdk {

Json AuthorizationHostRequest::to_json() const {
  Json out = Json::object();
  out["format"] = format;
  out["nonce"] = nonce;
  out["generation"] = generation;
  out["daemon_instance"] = daemon_instance;
  out["permission_mode"] = permission_mode;
  out["managed_policy_sha256"] = managed_policy_sha256 ? Json(*managed_policy_sha256) : Json(nullptr);
  out["user_policy_sha256"] = user_policy_sha256 ? Json(*user_policy_sha256) : Json(nullptr);
  out["operation"] = operation;
  out["risk"] = risk;
  out["public_session"] = public_session;
  out["transport_session"] = transport_session;
  out["resource"] = resource_json;
  out["human_summary"] = human_summary;
  out["expires_unix_ms"] = expires_unix_ms;
  return out;
}

Expected<AuthorizationHostRequest, std::string> build_authorization_host_request(
    const core::ProtectedConsentRequest& r) {
  AuthorizationHostRequest out;
  out.nonce = r.nonce;
  out.generation = r.generation;
  out.daemon_instance = r.daemon_instance;
  out.permission_mode = std::string(core::permission_mode_name(r.permission_mode));
  out.managed_policy_sha256 = r.managed_policy_sha256;
  out.user_policy_sha256 = r.user_policy_sha256;
  out.operation = r.operation;
  out.risk = r.risk <= 4 ? "r" + std::to_string(r.risk) : std::string("unclassified");
  out.public_session = r.public_session;
  out.transport_session = r.transport_session;
  try {
    std::string buffer;
    buffer.reserve(128);
    buffer = r.resource.get().dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    out.resource_json = std::move(buffer);
  } catch (const std::exception& e) {
    return unexpected(std::string("could not serialize protected resource: ") + e.what());
  }
  out.human_summary = r.human_summary;
  out.expires_unix_ms = r.expires_unix_ms;
  return out;
}

Task<Expected<core::ConfirmationResponse, std::string>> TrustedAuthorizationHost::confirm_request(
    const core::ProtectedConsentRequest& request) {
  auto built = build_authorization_host_request(request);
  if (!built) co_return unexpected(std::move(built).error());
  auto op = callback_->authorize(std::move(*built));
  auto answer = co_await std::move(op);
  if (!answer) co_return unexpected("authorization host failed: " + answer.error());
  co_return std::move(*answer);
}

std::string failure_message(std::string_view message, std::optional<std::string_view> detail) {
  if (detail) {
    auto parsed = parse_json(*detail);
    if (parsed && parsed->is_object()) {
      auto m = parsed->find("message");
      if (m != parsed->end() && m->is_string()) return m->get<std::string>();
      auto refusal = parsed->find("refusal");
      if (refusal != parsed->end() && refusal->is_object()) {
        auto rm = refusal->find("message");
        if (rm != refusal->end() && rm->is_string()) return rm->get<std::string>();
      }
    }
  }
  return std::string(message);
}

}  // namespace kiv::sdk
