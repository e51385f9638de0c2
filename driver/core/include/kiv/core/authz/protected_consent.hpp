// Protected consent: whether a call that touches a protected resource may
// run, decided from its capability class, the session's permission mode and
// the optional capability manifest, and, where the class needs a grant in
// standard mode, an explicit confirmation bound to the exact request.
//
// The driver renders no dialog: a confirmation goes to the request-bound
// confirmation provider that the embedding host installs. Without one, every
// request that needs a grant is refused. An approval becomes a protected
// grant that later identical calls reuse until it goes idle, grows too old
// or is revoked; every copy of a grant shares one revoked flag.
//
// Locks: the consent lock (asynchronous) is held across one whole
// confirmation, so the host sees one request at a time; the grant store's
// lock is blocking, never held across a wait, and is taken before the
// session registry's lock (through the label-standing source).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/consent.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

inline constexpr std::string_view kConsentRequestSchema = "kiv-protected-consent-request-v1";
// How long a request lives; the provider's answer must arrive within it.
inline constexpr std::uint64_t kConsentRequestLifetimeMs = 120000;

// The authorization state of the calling session, as the consent flow reads it.
struct ConsentAuthorization {
  PermissionMode mode = PermissionMode::standard;
  std::shared_ptr<const CapabilityManifest> manifest;
  std::optional<std::string> managed_policy_digest;
  std::optional<std::string> user_policy_digest;
  std::optional<std::string> bound_public_session;
  std::optional<std::string> bound_transport_session;
};

// Who the call acts for.
struct ConsentSessionIdentity {
  std::string session_key;
  std::optional<std::string> public_label;
  std::optional<std::string> transport_session;
};

struct ProtectedConsentRequest {
  std::string nonce;
  std::uint64_t generation = 0;
  std::string daemon_instance;
  PermissionMode permission_mode = PermissionMode::standard;
  std::optional<std::string> managed_policy_sha256;
  std::optional<std::string> user_policy_sha256;
  std::string operation;
  std::uint8_t risk = 5;
  std::string public_session;
  std::string transport_session;
  AnyJson resource;
  std::string human_summary;
  std::uint64_t expires_unix_ms = 0;
  // Not serialised.
  std::string digest;

  // The fourteen fields in their fixed order, schema first.
  Json to_json() const;
};
// The request digest: SHA-256 of the compact serialisation, 64 lower-case
// hexadecimal digits.
std::string build_protected_consent_request(const ProtectedConsentRequest& request);

enum class ConfirmationDecision : std::uint8_t { approved = 0, declined = 1, canceled = 2 };
struct ConfirmationResponse {
  std::string request_digest;
  ConfirmationDecision decision = ConfirmationDecision::declined;
};

// Implemented by the embedding host's side.
class ConfirmationProvider {
 public:
  virtual ~ConfirmationProvider() = default;
  virtual std::string_view provider_id() const = 0;
  // The answer to the exact request, or a failure text.
  virtual Task<Expected<ConfirmationResponse, std::string>> confirm_request(const ProtectedConsentRequest& request) = 0;
};

struct Approval {
  std::string request_digest;
  std::string provider_id;
  std::shared_ptr<std::atomic<bool>> revoked;
  std::array<std::uint8_t, 16> activation_id{};
  bool is_revoked() const { return revoked && revoked->load(); }
  void revoke() const {
    if (revoked) revoked->store(true);
  }
};

struct ProtectedGrant {
  std::string adapter;
  std::string resource_digest;
  Approval approval;
  std::optional<std::string> managed_policy_digest;
  std::optional<std::string> user_policy_digest;
  std::chrono::steady_clock::time_point created_at{};
  std::chrono::steady_clock::time_point last_used{};
  std::chrono::nanoseconds idle_timeout{0};
  std::chrono::nanoseconds absolute_lifetime{0};
  PermissionMode mode = PermissionMode::standard;
};

struct ProtectedGrantKey {
  std::optional<std::uint64_t> label_epoch;
  std::string session_key;
  std::string adapter;
  std::string resource_digest;
  std::optional<std::string> public_label;
  std::optional<std::string> transport_session;
  bool operator==(const ProtectedGrantKey&) const = default;
};

// What the session registry holds for the session of a call with a public
// session label. The registry names that session by the call's session key
// (the label in the runtime's namespace), so that is the label the source is
// asked about; a call without a public label reads as absent.
enum class LabelStanding : std::uint8_t { absent, active, inactive_ending, inactive_ended };
struct LabelStandingInfo {
  LabelStanding standing = LabelStanding::absent;
  std::uint64_t epoch = 0;
  bool operator==(const LabelStandingInfo&) const = default;
};
using LabelStandingSource = std::function<LabelStandingInfo(std::string_view label)>;
class SessionRegistry;
// Reads the standing from the session registry under its lock: no entry,
// a live entry, or an ending or ended one, with the entry's generation as
// its epoch.
LabelStandingSource label_standing_from(std::shared_ptr<SessionRegistry> registry);

// Admitted without a grant, admitted with one, or refused.
struct ConsentAdmission {
  std::optional<ProtectedGrant> grant;
};
using ProtectedConsentResult = std::variant<ConsentAdmission, AuthorizationOutcome>;

// An asynchronous lock that is held across suspension points; dropping a
// waiting coroutine leaves the queue.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();
    bool held() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };
  // Empty when the waiting coroutine was cancelled.
  Task<Guard> lock();

 private:
  struct Waiter;
  void unlock();
  void abandon(const std::shared_ptr<Waiter>& w);
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Waits for a duration on the caller's executor (injectable for tests).
using ConsentSleeper = std::function<Task<void>(std::chrono::milliseconds)>;
ConsentSleeper steady_timer_sleeper();

// The consent service of one driver runtime.
class ProtectedConsentService final : public ConsentService {
 public:
  struct Options {
    std::string daemon_instance;
    std::shared_ptr<const Clock> clock = system_clocks();
    ConsentSleeper sleeper = steady_timer_sleeper();
    // Absent: every label reads as absent. A runtime gives its session
    // registry's (label_standing_from).
    LabelStandingSource label_standing;
  };
  explicit ProtectedConsentService(Options options);
  // Revokes every stored grant.
  ~ProtectedConsentService() override;

  void set_confirmation_provider(std::shared_ptr<ConfirmationProvider> provider);
  // The installed provider (none before one is set) and this runtime's
  // daemon instance id, for tools that send exact requests of their own.
  std::shared_ptr<ConfirmationProvider> confirmation_provider();
  const std::string& daemon_instance() const { return options_.daemon_instance; }

  Task<ProtectedConsentResult> request_protected_consent(const Json& resource, std::chrono::nanoseconds idle_timeout,
                                                         std::chrono::nanoseconds absolute_lifetime,
                                                         const ConsentAuthorization& authorization,
                                                         std::string_view adapter,
                                                         const ConsentSessionIdentity& identity,
                                                         std::string_view prompt, std::uint8_t risk);

  // Removes every grant of that resource for the session (whatever its
  // label epoch), revoking each; the approval of the last one removed.
  std::optional<Approval> revoke_protected_grants(const ConsentSessionIdentity& identity, std::string_view adapter,
                                                  const Json& resource);
  // Removes and revokes every grant made in the session of that registry
  // label (its session key) by a call that had a public session label.
  // Matching the key rather than the public label keeps one runtime's
  // session end from touching another runtime's session of the same name.
  std::vector<Approval> revoke_label_grants(std::string_view label);
  std::size_t grant_count();

  // The pipeline's interface.
  Task<ConsentResult> request_protected_consent(const ConsentDescriptor& descriptor,
                                                const ConsentCaller& caller) override;
  void revoke_protected_grants(const ConsentCaller& caller, std::string_view capability, const Json& resource) override;

 private:
  std::optional<ProtectedGrant> lookup(const ProtectedGrantKey& key, const ConsentAuthorization& authorization);
  Task<Expected<Approval, AuthorizationOutcome>> await_confirmation(ProtectedConsentRequest request);
  LabelStandingInfo standing(const ConsentSessionIdentity& identity) const;

  Options options_;
  std::atomic<std::uint64_t> request_counter_{0};
  std::mutex provider_mu_;
  std::shared_ptr<ConfirmationProvider> provider_;
  std::mutex grants_mu_;
  std::vector<std::pair<ProtectedGrantKey, ProtectedGrant>> grants_;
  AsyncMutex consent_lock_;
};

// The lower-case hexadecimal SHA-256 of {"adapter_id": ..., "resource": ...}.
std::string protected_resource_digest(std::string_view adapter, const Json& resource);

// The authorization and identity of a pipeline call, as the consent flow
// reads them.
ConsentAuthorization consent_authorization_of(const AuthorizationContext& context);
ConsentSessionIdentity consent_identity_of(const ConsentCaller& caller);

}  // namespace kiv::core
