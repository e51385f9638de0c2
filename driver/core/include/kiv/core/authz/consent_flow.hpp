// The steps of the consent flow around one protected call: the exact
// identity of the resource a tool attests (and consent bound to it), the
// re-proof of an approved resource just before dispatch, and the teardown
// of a session label's consents and grants when its session changes state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/authz/consent_stores.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/pipeline/consent.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

class SessionRecordStore;

// The tool, or "display identity is unavailable".
Expected<DriverTool*, std::string> require_display_identity(DriverTool* tool);

// The consent parameters of one exact-identity class.
struct ExactIdentityConsent {
  std::chrono::seconds idle_timeout{0};
  std::chrono::seconds absolute_lifetime{0};
  std::string_view capability;
  std::string_view prompt;
  std::uint8_t risk = 5;
};
// browser_bound_input, browser_consequential_action and process_control.
std::optional<ExactIdentityConsent> exact_identity_consent_of(std::string_view capability);

using ExactIdentityResult = std::variant<AnyJson, ToolResult>;
// The approved identity (null when the step was skipped), or the refusal.
//
// Skipped in unrestricted mode without a capability manifest (the mode and
// manifest of the caller's authorization; none reads as standard mode).
// Otherwise the tool attests the identity of the resource the call would
// touch and consent is asked through `service` (none: the "no provider"
// outcome) for exactly that identity. A process_control identity is marked "driver_owned"
// when its fingerprint's pid is recorded in `launched` under `launch_key`,
// the key under which the call's launches are recorded (the session label,
// or the runtime's anonymous-launch key for an unnamed session).
Task<ExactIdentityResult> obtain_exact_identity_consent(const ExactIdentityConsent& params, ConsentService* service,
                                                        LaunchedProcessStore& launched, std::string_view launch_key,
                                                        DriverTool& tool, const Json& args,
                                                        const ConsentCaller& caller);

// Asks the tool to prove once more that the call acts on the approved
// resource (skipped like the consent above); on failure the resource's grants are revoked through `service`
// (when there is one) and the call is refused. None: proceed.
Task<std::optional<ToolResult>> check_scope_staleness(ConsentService* service, DriverTool& tool,
                                                      std::string_view capability, const Json& args,
                                                      const ConsentCaller& caller, const Json& approved);

// What the session-state observer clears besides the process-wide cursor
// marks. Stores are held weakly: a store that is gone is skipped.
struct SessionTeardownStores {
  std::weak_ptr<ConsentGrantStore> consent_grants;
  // Whether the label's registry entry keeps its consents (an inactive entry
  // whose owner record says so); unset: none does.
  std::function<bool(std::string_view label)> keeps_consent;
  std::weak_ptr<CaptureRegistry> captures;
  std::weak_ptr<ProtectedConsentService> consent_service;
  // The process-control consent grants: the processes approved or launched
  // under the label. Kept, like the consent grants, when the entry keeps them.
  std::weak_ptr<LaunchedProcessStore> launched;
  std::weak_ptr<SessionRecordStore> session_records;
};
// The observer registered under "session_state", called with the session
// key of a session that changed state: unmarks its cursor, drops its consent
// grants and the processes approved or launched under it (unless its entry
// keeps them; a later session of the same label must not count them as its
// own), ends its queued capture calls, drops its session-scoped records and
// revokes its protected grants.
std::function<void(std::string_view label)> session_state_observer(SessionTeardownStores stores);

}  // namespace kiv::core
