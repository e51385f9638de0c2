// Existing-profile grants: the person's approval for the driver to attach to
// their own running browser, and the attachment that uses it.
//
// The browser preparation enters a grant after the person consented. Every
// later use takes it (which refreshes its last use, or removes and refuses
// it once a limit passed or the permission configuration changed). An
// attachment holds the browser's shared DevTools socket under its
// attachment generation; when the attachment can no longer be proved it is
// detached (the approval stays), idle attachments are swept, and a removed
// grant is finished once: its browser set-up cleaned up by the last grant of
// that browser to leave, its socket hold released, its approval revoked.
//
// The store's mutex is a short blocking lock, never held across an await
// and always released before the socket registry's lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/authz/consent_stores.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/browser/cdp_socket_registry.hpp"
#include "kiv/core/browser/refusal.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"

namespace kiv::core {

inline constexpr std::chrono::seconds kGrantIdleLimit{1800};
inline constexpr std::chrono::seconds kGrantLifetime{28800};
inline constexpr std::uint8_t kGrantReconnectBudget = 3;

struct AttachmentState {
  enum class Kind : std::uint8_t { active, idle, detached };
  Kind kind = Kind::active;
  std::chrono::steady_clock::time_point idle_since{};
  std::optional<BrowserRefusal> refusal;  // detached only

  static AttachmentState active() { return {}; }
  static AttachmentState idle(std::chrono::steady_clock::time_point since) { return {Kind::idle, since, {}}; }
  static AttachmentState detached(BrowserRefusal r) { return {Kind::detached, {}, std::move(r)}; }
};

// The person's approval; revoking it is seen by every holder of the handle.
struct GrantApproval {
  std::string consent_id;
  AnswerCell revoked = new_answer_cell();
};

struct ExistingProfileGrant {
  ProcessFingerprint approved_process;
  std::string browser_engine = "chromium";
  std::string endpoint_url;
  std::optional<GrantApproval> approval;
  std::optional<std::string> managed_policy_digest;
  std::optional<std::string> policy_digest;
  AttachmentState attachment;
  std::chrono::steady_clock::time_point granted_at{};
  std::chrono::steady_clock::time_point last_used{};
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  std::uint64_t attachment_generation = 0;
  bool cleanup_duty = false;
  PermissionMode permission_mode = PermissionMode::standard;
  // The platform's kind of the approved browser, handed to its clean-up.
  std::uint8_t browser_kind = 0;
  std::uint8_t reconnect_budget = kGrantReconnectBudget;
};

BrowserGrantKey existing_profile_grant_key(std::string_view session, const std::optional<std::string>& label,
                                           std::int64_t pid);

class ExistingProfileGrantStore final : public SharedSocketLiveness {
 public:
  explicit ExistingProfileGrantStore(std::shared_ptr<const Clock> clock = system_clocks(),
                                     std::chrono::nanoseconds idle_limit = kGrantIdleLimit)
      : clock_(std::move(clock)), idle_limit_(idle_limit) {}

  std::chrono::steady_clock::time_point now() const { return clock_->steady_now(); }
  std::chrono::nanoseconds idle_limit() const { return idle_limit_; }

  // The next attachment generation (the counter's old value plus one).
  std::uint64_t next_generation() { return generation_counter_.fetch_add(1) + 1; }

  // Enters an approval made by the preparation: active, used now, with a
  // fresh attachment generation and the full reconnect budget; the
  // permission mode and policy digests are the ones in force now. Replaces
  // a grant under the same key. Returns a copy.
  ExistingProfileGrant enter_grant(const BrowserGrantKey& key, ExistingProfileGrant grant,
                                   std::optional<PermissionMode> task_mode = std::nullopt);

  // Keeps a record that still owes clean-up (or whose attachment idles).
  void append_grant_record(ExistingProfileGrant grant);

  bool holders_live(const std::set<std::uint64_t>& holders, std::chrono::steady_clock::time_point now) override;

  // Runs `f` on the locked tables.
  template <class F>
  auto with_tables(F&& f) {
    std::lock_guard lock(mu_);
    return f(grants_, records_);
  }

  std::optional<ExistingProfileGrant> find(const BrowserGrantKey& key);
  std::vector<ExistingProfileGrant> records();

 private:
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds idle_limit_;
  std::mutex mu_;
  std::map<BrowserGrantKey, ExistingProfileGrant> grants_;
  std::vector<ExistingProfileGrant> records_;
  std::atomic<std::uint64_t> generation_counter_{0};
};

// A DevTools endpoint found listening, and the process owning its socket.
struct EndpointOwnerProof {
  std::string endpoint_url;
  std::int64_t pid = 0;
  std::string transport = "websocket";
};

// What a running process is, as far as attaching to it goes.
struct GrantProcessIdentity {
  bool chromium_family = false;
  // A browser the driver knows but does not drive: the refusal for it.
  std::optional<BrowserRefusal> unsupported_engine;
  // 0 the person's browser, 1 an application embedding the engine, 2 a
  // renderer, GPU or utility helper, 3 not told.
  std::uint8_t role = 0;
  bool recognized() const { return chromium_family || unsupported_engine.has_value(); }
};

// What the grant paths ask of the platform. Operations that wait are
// coroutines; every failure is a refusal passed on unchanged.
class GrantPlatform {
 public:
  virtual ~GrantPlatform() = default;
  // Starts the clean-up of the browser set-up made for the attachment on a
  // thread of its own; blocks while starting it. The failure text, if any.
  virtual std::optional<std::string> start_existing_profile_cleanup(std::int64_t pid, std::uint64_t window_id,
                                                                    std::uint8_t browser_kind) = 0;
  virtual boost::asio::awaitable<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::int64_t pid);
  virtual boost::asio::awaitable<BrowserResult<GrantProcessIdentity>> browser_process_identity(std::int64_t pid);
  // The endpoint the approved browser's profile announces now, when it
  // still is the approved URL's endpoint; none when it is gone.
  virtual boost::asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> existing_profile_listener(
      std::int64_t pid, std::string approved_url);
  // The loopback DevTools endpoint whose listening socket the process owns;
  // none when it has no such listener.
  virtual boost::asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> owned_endpoint_listener(
      std::int64_t pid);
  // The person's confirmation of a slow reconnect: none when confirmed.
  virtual boost::asio::awaitable<std::optional<BrowserRefusal>> show_browser_consent_prompt(
      std::shared_ptr<std::atomic<bool>> flag, std::int64_t pid, std::uint64_t window_id, int attempt);
  virtual boost::asio::awaitable<void> close_abandoned_consent_prompt(std::int64_t pid, std::uint64_t window_id);
};

// The engine state the grant operations share.
struct GrantServices {
  std::shared_ptr<CdpSocketRegistry> registry;
  std::shared_ptr<ExistingProfileGrantStore> store;
  std::shared_ptr<GrantPlatform> platform;
};

// Looks a grant up: a copy (its last use refreshed), none, or the refusal of
// an expired grant (which is removed and finished).
using GrantTake = std::variant<std::optional<ExistingProfileGrant>, BrowserRefusal>;
boost::asio::awaitable<GrantTake> take_existing_profile_grant(GrantServices services, std::string session,
                                                              std::optional<std::string> label, std::int64_t pid,
                                                              std::optional<PermissionMode> task_mode = std::nullopt);
boost::asio::awaitable<void> revoke_existing_profile_grant(GrantServices services, std::string session,
                                                           std::optional<std::string> label, std::int64_t pid);

// With the store locked: moves the removed grant's clean-up duty to a
// remaining grant of the same browser process and kind.
void hand_over_cleanup_duty(std::map<BrowserGrantKey, ExistingProfileGrant>& grants, ExistingProfileGrant& removed);

// Starts the platform clean-up a removed grant owes (keeping the record when
// it cannot start), releases its socket hold and revokes its approval.
boost::asio::awaitable<void> finish_removed_grant(GrantServices services, ExistingProfileGrant grant);

boost::asio::awaitable<void> release_grant_socket(GrantServices services, ExistingProfileGrant grant);
boost::asio::awaitable<void> release_idle_endpoint_records(GrantServices services, std::string url);
boost::asio::awaitable<void> release_idle_grant_holders(GrantServices services, std::vector<ExistingProfileGrant> copies);

// The end of a session's browser access: endpoints whose socket died drop
// their idle records; grants owing clean-up release their sockets; every
// approval is revoked.
boost::asio::awaitable<void> grant_cleanup_task(GrantServices services, std::vector<std::string> urls,
                                                std::vector<ExistingProfileGrant> grants);

// The grant's shared socket when it can be used without reconnecting, else
// the reason (which callers drop).
boost::asio::awaitable<CdpConnection::OrError> check_grant_owned_socket(CdpSocketRegistry& registry, std::string url,
                                                                        std::uint64_t holder);

// One idle sweep: idle attachments past the store's limit release their
// socket holds and leave the store. Returns how many were released.
boost::asio::awaitable<std::size_t> sweep_idle_grants(GrantServices services);
// Sweeps now and then once per idle limit plus 10 ms until `alive` answers
// no services (the engine is gone).
boost::asio::awaitable<void> idle_grant_sweep_task(std::function<std::optional<GrantServices>()> alive,
                                                   std::chrono::nanoseconds period);

// The follow-up call that attaches the person's browser again, written into
// the refusal's detail as "next_call".
BrowserRefusal with_existing_profile_next_call(BrowserRefusal refusal, std::string_view session, std::int64_t pid,
                                               std::uint64_t window_id);
// The refusal of an attachment that can no longer be proved or reached: the
// approval is kept, the attachment detached (only the caller's generation,
// only when active) and its socket hold released.
boost::asio::awaitable<BrowserRefusal> refuse_attachment_needs_setup(GrantServices services, BrowserRefusal refusal,
                                                                     std::string session,
                                                                     std::optional<std::string> label,
                                                                     ExistingProfileGrant grant);

// Same pid, start times both absent or equal, executables equal where both
// are known.
bool same_approved_process(const ProcessFingerprint& approved, const ProcessFingerprint& live);

}  // namespace kiv::core
