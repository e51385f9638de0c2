#include "kiv/core/authorization.hpp"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/refusal.hpp"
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

RuntimeId random_runtime_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  RuntimeId id{};
  for (std::size_t i = 0; i < id.size(); i += 8) {
    auto v = rng();
    for (std::size_t k = 0; k < 8; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // A version-4 UUID.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

SessionAuthorizationState::SessionAuthorizationState(std::optional<time_point> deadline,
                                                     std::optional<std::chrono::nanoseconds> idle_limit,
                                                     time_point now)
    : deadline_(deadline), idle_limit_(idle_limit), last_used_(now) {}

AuthorizationStatus SessionAuthorizationState::apply(time_point now) {
  if (status_ != AuthorizationStatus::active) return status_;
  if (deadline_ && now >= *deadline_) status_ = AuthorizationStatus::expired;
  else if (idle_limit_ && now >= last_used_ && now - last_used_ >= *idle_limit_) status_ = AuthorizationStatus::idle_expired;
  return status_;
}

AuthorizationStatus SessionAuthorizationState::deadline_status(time_point now) {
  std::lock_guard lock(mu_);
  return apply(now);
}

AuthorizationStatus SessionAuthorizationState::touch(time_point now) {
  std::lock_guard lock(mu_);
  auto s = apply(now);
  if (s == AuthorizationStatus::active && now > last_used_) last_used_ = now;
  return s;
}

void SessionAuthorizationState::revoke() {
  std::lock_guard lock(mu_);
  status_ = AuthorizationStatus::revoked;
}

Expected<AuthorizationConfig, std::string> permission_policy_from_env() {
  // The process's stored permission configuration (read once per process).
  const auto& mode = configured_permission_mode();
  if (!mode) return unexpected(mode.error());
  const auto& manifest = configured_capability_manifest();
  if (!manifest) return unexpected(manifest.error());
  AuthorizationConfig config;
  config.mode = *mode;
  config.manifest = *manifest;
  return config;
}

Expected<std::shared_ptr<AuthorizationContext>, std::string> new_session_authorization(
    const AuthorizationConfig& config) {
  auto ctx = std::make_shared<AuthorizationContext>();
  ctx->runtime_id = random_runtime_id();
  ctx->mode = config.mode;
  ctx->manifest = config.manifest;
  return ctx;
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
