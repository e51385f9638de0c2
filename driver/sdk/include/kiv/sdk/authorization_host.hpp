// The SDK's adapter through which a host answers the driver's consent
// requests itself: every protected-consent request is turned into an
// AuthorizationHostRequest ("kiv-driver-authorization-request-v1") and handed
// to the host's callback; its decision comes back unchanged.
//
// Also the wording of a driver failure for a person (failure_message).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/authz/protected_consent.hpp"

namespace kiv::sdk {

using core::Task;

inline constexpr std::string_view kAuthorizationHostProtocol = "trusted_sdk_authorization_host_v1";
inline constexpr std::string_view kAuthorizationRequestFormat = "kiv-driver-authorization-request-v1";

struct AuthorizationHostRequest {
  std::string format = std::string(kAuthorizationRequestFormat);
  std::string nonce;
  std::uint64_t generation = 0;
  std::string daemon_instance;
  // "standard", "bounded" or "unrestricted".
  std::string permission_mode;
  std::optional<std::string> managed_policy_sha256;
  std::optional<std::string> user_policy_sha256;
  std::string operation;
  // "r0" to "r4", or "unclassified".
  std::string risk;
  std::string public_session;
  std::string transport_session;
  // The protected resource as compact JSON text.
  std::string resource_json;
  std::string human_summary;
  // The request's expiry (milliseconds since the Unix epoch), capped at the
  // largest 64-bit value.
  std::uint64_t expires_unix_ms = 0;

  Json to_json() const;
};

// The host's side: one asynchronous answer per request; may receive several
// requests at once.
class AuthorizationCallback {
 public:
  virtual ~AuthorizationCallback() = default;
  virtual Task<Expected<core::ConfirmationResponse, std::string>> authorize(AuthorizationHostRequest request) = 0;
};

// Builds the host request of a driver request; fails with "could not
// serialize protected resource: {}" when the resource cannot be written.
Expected<AuthorizationHostRequest, std::string> build_authorization_host_request(
    const core::ProtectedConsentRequest& request);

// The ConfirmationProvider the runtime options carry.
class TrustedAuthorizationHost final : public core::ConfirmationProvider {
 public:
  explicit TrustedAuthorizationHost(std::shared_ptr<AuthorizationCallback> callback) : callback_(std::move(callback)) {}
  // "trusted_sdk_authorization_host_v1"
  std::string_view provider_id() const override { return kAuthorizationHostProtocol; }
  std::string_view protocol() const { return kAuthorizationHostProtocol; }
  // The callback's decision unchanged; its error as "authorization host
  // failed: {}".
  Task<Expected<core::ConfirmationResponse, std::string>> confirm_request(
      const core::ProtectedConsentRequest& request) override;

 private:
  std::shared_ptr<AuthorizationCallback> callback_;
};

// The text to show a person for a driver failure: the detail's "message",
// else its refusal's "message", else the failure's own message.
std::string failure_message(std::string_view message, std::optional<std::string_view> detail);

}  // namespace kiv::sdk
