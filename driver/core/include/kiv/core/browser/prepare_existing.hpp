// Attaching to the person's own running browser profile: the permission-mode
// gate and the consent request it sends, the report and rollback of a setup
// that visibly changed the browser, the claim of the browser's DevTools
// socket while its own "Allow remote debugging?" prompt is open. The
// approval it leaves is the engine's existing-profile grant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/prepare_platform.hpp"
#include "kiv/core/pipeline/authorization.hpp"

namespace kiv::core {

// How an attachment is approved: the person's confirmation (standard mode),
// the session's capability manifest (bounded) or nothing more (unrestricted).
enum class ApprovalPath : std::uint8_t { consent, manifest, unrestricted };

// What the attachment needs of the runtime's authorization: the provider
// that confirms exact requests (the embedding host's), the daemon instance
// id and the counter that numbers requests.
struct ExistingProfileConsent {
  std::shared_ptr<ConfirmationProvider> provider;
  std::string daemon_instance;
  std::atomic<std::uint64_t> generation{0};
};

// The mode of the running call: the session authorization context's when
// there is one, else the process-wide configured mode (or its load error).
BrowserResult<PermissionMode> require_permission_mode(const AuthorizationContext* session);
// The mode gate, run before anything outside the driver is touched.
BrowserResult<ApprovalPath> authorize_existing_profile(PermissionMode mode, const ExistingProfileConsent* consent,
                                                       const AuthorizationContext* session, std::int64_t pid,
                                                       std::uint64_t window_id);
// The exact request standard mode sends; `digest` is filled.
ProtectedConsentRequest build_existing_profile_consent_request(ExistingProfileConsent& consent, PermissionMode mode,
                                                               const std::string& public_session,
                                                               const std::string& transport_session,
                                                               const Json& resource, std::string human_summary);
// Asks the provider about the exact request: none when it was approved,
// else the outcome text ("confirmation was declined", ...).
Task<std::optional<std::string>> await_existing_profile_consent(std::shared_ptr<ConfirmationProvider> provider,
                                                                ProtectedConsentRequest request);

// ---- setup side effects and rollback ----

// The refusal with {"setup_side_effects": {...}, "cause": <old detail>} as
// its detail when the setup had a visible effect; else unchanged.
BrowserRefusal attach_setup_side_effects(BrowserRefusal refusal, const BrowserSetupRecord* setup);

// Armed after a successful setup; exactly one of the commit, the rollback
// or its own drop consumes it. Dropped while armed, it rolls the setup back
// on a thread of its own, so an abandoned attachment still leaves the
// person's browser as it was.
class SetupGuard {
 public:
  SetupGuard() = default;
  SetupGuard(std::shared_ptr<BrowserPlatform> platform, SetupTarget target)
      : platform_(std::move(platform)), target_(target) {}
  SetupGuard(const SetupGuard&) = delete;
  SetupGuard& operator=(const SetupGuard&) = delete;
  ~SetupGuard();
  void arm(std::shared_ptr<BrowserPlatform> platform, SetupTarget target) {
    platform_ = std::move(platform);
    target_ = target;
  }
  bool pending() const { return platform_ != nullptr; }
  const SetupTarget& target() const { return target_; }
  // Hands the platform over and disarms the guard.
  std::shared_ptr<BrowserPlatform> take() { return std::move(platform_); }

 private:
  std::shared_ptr<BrowserPlatform> platform_;
  SetupTarget target_;
};

// Asks the platform to undo a pending setup; the refusal it returns.
Task<BrowserRefusal> roll_back_setup_for_refusal(BrowserRefusal refusal, SetupGuard* guard);

// ---- the claim of the approved socket ----

BrowserRefusal unanswered_prompt_refusal(std::chrono::nanoseconds waited, const std::optional<BrowserRefusal>& cause);
BrowserRefusal declined_prompt_refusal(const std::string& error, const std::optional<BrowserRefusal>& cause);
// Adds {"abandoned_consent_prompt": {"closed": ...}} after asking the
// platform to close a prompt left open.
Task<BrowserRefusal> record_abandoned_consent_prompt(BrowserRefusal refusal, std::shared_ptr<BrowserPlatform> platform,
                                                     std::uint64_t pid, std::uint64_t window_id);
BrowserRefusal finish_claim_refusal(BrowserRefusal refusal, const BrowserSetupRecord* setup, bool prompt_displayed);
// Puts `key: value` into the refusal's detail: a new object, a key added to
// an object, or {"cause": <other>, key: value}.
BrowserRefusal add_detail_key(BrowserRefusal refusal, const std::string& key, const Json& value);

// How long the claim waits for the person, and its steps' bounds.
struct ClaimTimings {
  std::chrono::milliseconds first_race{500};
  std::chrono::milliseconds approval_window{120000};
  std::chrono::milliseconds attempt_spacing{250};
  std::chrono::milliseconds consent_bound{4000};
  std::chrono::milliseconds settle{4000};
  std::chrono::seconds connect_limit{150};
};

// The outcome of the claim phase: the approved socket, a refusal, or a
// claim that failed (with whether a fresh claim after the prompt was tried).
struct ClaimFailed {
  std::string error;
  bool retried_after_consent = false;
};
struct ClaimPhaseOutcome {
  std::variant<CdpConnection::Handle, BrowserRefusal, ClaimFailed> result;
  bool prompt_displayed = false;
};

// Claims the endpoint's socket (an open socket of a live grant is used as
// it is), answering the browser's prompt through the platform's consent
// action and waiting for the person within the approval window.
Task<ClaimPhaseOutcome> run_claim_phase(std::shared_ptr<BrowserPlatform> platform, CdpConnection::Handle live,
                                        std::string url, std::uint64_t pid, std::uint64_t window_id,
                                        ClaimTimings timings);

}  // namespace kiv::core
