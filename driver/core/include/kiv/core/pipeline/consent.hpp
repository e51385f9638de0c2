// Consent requests: what a call asks the person (or the trusted host) to
// approve, and the service that answers. The pipeline builds the request;
// the authorization subsystem's service decides, possibly waiting for the
// person. Dropping a pending request withdraws it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

// The consent request of one protected capability.
struct ConsentDescriptor {
  std::string capability;
  // The resource descriptor or identity (an object whose first key is
  // normally "kind").
  AnyJson resource;
  std::string prompt;
  std::uint64_t idle_timeout_s = 0;
  std::uint64_t absolute_lifetime_s = 0;
  // Shown as "r0" to "r4".
  std::uint8_t risk = 0;
};

// The call a request belongs to.
struct ConsentCaller {
  std::string tool;
  const CallSessionKeys* keys = nullptr;
  // The session key: the call's session label, else its transport id.
  std::string session_key;
  const AuthorizationContext* authorization = nullptr;
  DriverTool* tool_object = nullptr;
};

struct ConsentApproved {
  std::optional<AnyJson> approval_record;
};
using ConsentResult = std::variant<ConsentApproved, AuthorizationOutcome>;

class ConsentService {
 public:
  virtual ~ConsentService() = default;
  virtual Task<ConsentResult> request_protected_consent(const ConsentDescriptor& descriptor,
                                                        const ConsentCaller& caller) = 0;
  // Removes the grants of an approved resource that failed its re-proof.
  virtual void revoke_protected_grants(const ConsentCaller& caller, std::string_view capability, const Json& resource);
};

// Asks the service; without one, the "no provider" outcome.
Task<ConsentResult> request_consent(ConsentService* service, const ConsentDescriptor& descriptor,
                                    const ConsentCaller& caller);

}  // namespace kiv::core
