#include "kiv/core/pipeline/authorization.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/session_authorization.hpp"
#include "kiv/core/random_id.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "text.hpp"

namespace kiv::core {

std::string_view permission_mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::standard: return "standard";
    case PermissionMode::bounded: return "bounded";
    case PermissionMode::unrestricted: return "unrestricted";
  }
  return "standard";
}

std::string runtime_hex(const RuntimeId& id) { return text::hex_lower(id.data(), id.size()); }

RuntimeId random_runtime_id() { return random_uuid_v4(); }

std::shared_ptr<AuthorizationContext> authorization_context_of(const SessionAuthorization& authorization) {
  auto ctx = std::make_shared<AuthorizationContext>();
  ctx->runtime_id = authorization.runtime_id;
  ctx->mode = authorization.mode;
  ctx->manifest = authorization.manifest;
  if (authorization.lease) ctx->lease = authorization.lease;
  return ctx;
}

Expected<std::shared_ptr<AuthorizationContext>, std::string> new_session_authorization_context() {
  auto runtime = runtime_authorization_from_env(random_runtime_id());
  if (!runtime) return unexpected(runtime.error());
  auto authorization = new_session_authorization(*runtime);
  if (!authorization) return unexpected(authorization.error());
  return authorization_context_of(**authorization);
}

ToolResult authorization_refusal(const AuthorizationOutcome& outcome) {
  using K = AuthorizationOutcome::Kind;
  switch (outcome.kind) {
    case K::no_provider:
      return refused_result("authorization_required", "no request-bound confirmation provider is available");
    case K::declined: return refused_result("authorization_declined", "confirmation was declined");
    case K::canceled: return refused_result("authorization_canceled", "confirmation was canceled");
    case K::host_failed:
      return refused_result("authorization_host_failed", "confirmation provider failed: " + outcome.text);
    case K::refused:
      return refused_result(outcome.code ? *outcome.code : std::string("authorization_host_failed"), outcome.text);
    case K::scope_mismatch:
      return refused_result("authorization_scope_mismatch",
                            "confirmation response did not match the exact request digest");
    case K::expired: return refused_result("authorization_expired", "confirmation expired before activation");
    case K::outside_manifest:
      return refused_result("bounded_resource_outside_manifest",
                            "protected resource is outside the capability manifest: " + outcome.text);
  }
  return refused_result("authorization_host_failed", outcome.text);
}

std::optional<std::pair<Json, std::string_view>> computer_history_consent_prompt(std::string_view tool) {
  if (tool == "history_query")
    return std::pair{Json{{"kind", "computer_history"}, {"operation", "query"}},
                     std::string_view("Allow Kiv to read encrypted Computer History metadata")};
  if (tool == "history_status")
    return std::pair{Json{{"kind", "computer_history"}, {"operation", "status"}},
                     std::string_view("Allow Kiv to inspect Computer History status")};
  return std::nullopt;
}

TransportKind transport_kind_of_session_id(std::string_view id) {
  if (text::contains(id, ":http-")) return TransportKind::mcp_http;
  if (text::contains(id, ":mcp-")) return TransportKind::mcp_stdio;
  if (text::contains(id, ":cli-")) return TransportKind::cli;
  return TransportKind::daemon;
}

std::string_view transport_kind_text(TransportKind kind) {
  switch (kind) {
    case TransportKind::cli: return "cli";
    case TransportKind::daemon: return "daemon";
    case TransportKind::mcp_stdio: return "mcp_stdio";
    case TransportKind::mcp_http: return "mcp_http";
  }
  return "";
}

ToolResult check_session_transport_owner(const std::optional<std::string>& label, TransportKind owner_kind) {
  std::string owner(transport_kind_text(owner_kind));
  std::string message = label ? "session '" + *label + "' is live on another connection (" + owner +
                                    "); make this call from that connection, or use a new session label here"
                              : "this session is live on another connection (" + owner +
                                    "); make this call from that connection";
  ToolResult r = refused_result("session_owned_by_other_transport", message);
  Json* s = r.structured_json();
  if (auto it = s->find("refusal"); it != s->end() && it->is_object()) (*it)["owner_transport"] = owner;
  return r;
}

}  // namespace kiv::core
