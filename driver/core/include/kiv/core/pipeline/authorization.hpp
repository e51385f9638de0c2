// What the pipeline needs of authorization: the call's authorization
// context, the capability classes of a call, authorization outcomes and
// their refusals, the capability manifest's checks and the session's
// authorization clock.
//
// The authorization subsystem owns these; the pipeline reads them. Process
// configuration from the environment is read once per process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/authz/authorization_lease.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

enum class PermissionMode : std::uint8_t { standard = 0, bounded = 1, unrestricted = 2 };
std::string_view permission_mode_name(PermissionMode mode);

using RuntimeId = std::array<std::uint8_t, 16>;
// 32 lower-case hexadecimal digits.
std::string runtime_hex(const RuntimeId& id);
// A version 4 UUID from the system's cryptographic generator.
RuntimeId random_runtime_id();

// A session idle time-to-live as configured.
struct IdleTtl {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

enum class ManifestToolDecision { allowed, denied, outside };

// An approved capability manifest: the bounded mode's list of what a
// session may touch. Loaded and checked by the authorization subsystem.
class CapabilityManifest {
 public:
  virtual ~CapabilityManifest() = default;
  // Nothing, or why the manifest cannot be used in `mode` at `now_unix_ms`.
  virtual std::optional<std::string> check_validity(PermissionMode mode, std::uint64_t now_unix_ms) const = 0;
  virtual ManifestToolDecision tool_decision(std::string_view tool) const = 0;
  // Nothing, or why the exact resource of the call lies outside.
  virtual std::optional<std::string> bounded_resource_of_call(std::string_view tool, const Json& args) const = 0;
  // Nothing when the manifest covers the resource descriptor of `capability`,
  // else the reason.
  virtual std::optional<std::string> protected_resource_descriptor(std::string_view capability,
                                                                   const Json& descriptor) const = 0;
  // The absolute paths of `files.deny`.
  virtual const std::vector<std::string>& files_deny() const = 0;
};

// The trusted embedding host that answers consent requests for a runtime.
class AuthorizationHost {
 public:
  virtual ~AuthorizationHost() = default;
};

// The authorization of the calls of one runtime (shared by its calls).
struct AuthorizationContext {
  RuntimeId runtime_id{};
  PermissionMode mode = PermissionMode::standard;
  std::shared_ptr<AuthorizationHost> host;
  // The session authorization's lease: its wall-clock expiry, monotonic
  // deadline, idle limit and revocation decide whether calls may run. A
  // context made without a session authorization has a lease of its own that
  // never expires by time.
  std::shared_ptr<AuthorizationLease> lease =
      std::make_shared<AuthorizationLease>(system_clocks(), std::nullopt, std::nullopt);
  // Nested calls are confined to this session label when set.
  std::optional<std::string> bound_session;
  // The owner label used when the caller's identity names none.
  std::optional<std::string> owner_label;
  // Whether the context reports its session idle time-to-live, and the TTL.
  bool reports_idle_ttl = false;
  std::optional<IdleTtl> idle_ttl;
  std::shared_ptr<const CapabilityManifest> manifest;
};

struct SessionAuthorization;
// A new context under a compatibility session authorization of the
// environment's configuration (its mode and manifest, and the lease that
// goes with that manifest), with a runtime id of its own; fails with the
// stored configuration error texts.
Expected<std::shared_ptr<AuthorizationContext>, std::string> new_session_authorization_context();
// The context of calls made under `authorization`: its runtime id, mode,
// manifest and lease.
std::shared_ptr<AuthorizationContext> authorization_context_of(const SessionAuthorization& authorization);

// An authorization outcome that ends a call, with its refusal code and text.
struct AuthorizationOutcome {
  enum class Kind {
    no_provider,
    declined,
    canceled,
    host_failed,
    refused,
    scope_mismatch,
    expired,
    outside_manifest,
  };
  Kind kind = Kind::refused;
  // host_failed and outside_manifest: the payload; refused: the message.
  std::string text;
  // refused: its own code, when it has one.
  std::optional<std::string> code;

  static AuthorizationOutcome failure(std::string message) { return {Kind::refused, std::move(message), {}}; }
};
ToolResult authorization_refusal(const AuthorizationOutcome& outcome);

// The consent prompt and resource of the computer-history tools.
std::optional<std::pair<Json, std::string_view>> computer_history_consent_prompt(std::string_view tool);

// The transport kind of a connection, recognised by the marker in its
// transport session id (":http-", then ":mcp-", then ":cli-"; none: daemon).
enum class TransportKind : std::uint8_t { cli = 0, daemon = 1, mcp_stdio = 2, mcp_http = 3 };
TransportKind transport_kind_of_session_id(std::string_view session_id);
std::string_view transport_kind_text(TransportKind kind);

// The refusal of a session that is live on another connection.
ToolResult check_session_transport_owner(const std::optional<std::string>& label, TransportKind owner_kind);

}  // namespace kiv::core
