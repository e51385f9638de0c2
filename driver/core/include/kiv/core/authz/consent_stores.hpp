// The stores that the consent request flow and the tool-call gate share: the
// granted consents per key, the consent requests still waiting for an
// answer (so that an identical request reuses the waiting one), the identity
// key of a protected resource, and the browser grants that record the
// permission configuration in force when they were made.
//
// Each store has one lock held for its whole table work; none calls out
// while holding it, except the browser engine's release call at session end.
// An answer cell is a shared flag that is only ever set.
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
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/clock.hpp"

namespace kiv::core {

struct ConsentGrant {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> target;
  std::optional<std::string> scope_text;
  bool operator==(const ConsentGrant&) const = default;
};

class ConsentGrantStore {
 public:
  void record_consent_approval(std::string_view key, ConsentGrant grant);
  bool has_consent_approval(std::string_view key, std::uint64_t id);
  // True when the key holds a grant with the request's id, the same target
  // and a matching scope text; otherwise false, and the grant under that id
  // (if any) is removed.
  bool check_consent_grant(std::string_view key, const ConsentGrant& request);
  // Removes a grant equal in id, target and scope text (both absent or equal).
  void remove_grant(std::string_view key, const ConsentGrant& grant);
  // Removes every grant of the key.
  void remove_key(std::string_view key);
  bool has_key(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::uint64_t, ConsentGrant>, std::less<>> by_key_;
};

// The lower-case hexadecimal SHA-256 of {"adapter_id": ..., "resource": ...}
// in compact JSON.
std::string protected_resource_key(std::string_view adapter_id, const Json& descriptor);

using AnswerCell = std::shared_ptr<std::atomic<bool>>;
AnswerCell new_answer_cell();
inline void set_answer(const AnswerCell& cell) {
  if (cell) cell->store(true);
}

// The calling session, as far as a waiting request is keyed on it.
struct ConsentCallContext {
  std::string session_key;
  std::optional<std::string> first;
  std::optional<std::string> second;
};

struct ConsentScope {
  std::string session_key;
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<std::uint64_t> target;
  std::string adapter_id;
  std::string resource_key;
  bool operator==(const ConsentScope&) const = default;
};
ConsentScope new_consent_scope(const ConsentCallContext& context, std::optional<std::uint64_t> target,
                               std::string_view adapter_id, std::string_view resource_key);

struct PendingConsent {
  std::string id;
  AnswerCell answer;
  std::chrono::steady_clock::time_point created_at{};
  std::chrono::steady_clock::time_point last_seen_at{};
  std::chrono::nanoseconds idle_window{0};
  std::chrono::nanoseconds max_window{0};
  std::uint8_t request_code = 0;
  std::optional<std::string> first_value;
  std::optional<std::string> second_value;
};

class PendingConsentTable {
 public:
  explicit PendingConsentTable(std::shared_ptr<const Clock> clock = system_clocks()) : clock_(std::move(clock)) {}
  // Records a waiting request, replacing one under the same scope.
  void insert(const ConsentScope& scope, PendingConsent pending);
  // The waiting request of the scope when it may be reused (still waiting,
  // inside both windows, same code and texts); a stale or mismatched one is
  // removed and its answer cell set.
  std::optional<PendingConsent> reuse_pending_consent(const ConsentScope& scope, const PendingConsent& request);
  struct Claimed {
    std::string id;
    std::optional<std::string> first_value;
    std::optional<std::string> second_value;
    AnswerCell answer;
  };
  // Removes every waiting request of that resource (no target) and sets
  // their answer cells; the last one removed is returned.
  std::optional<Claimed> claim_pending_consent(const ConsentCallContext& context, std::string_view adapter_id,
                                               const Json& descriptor);
  std::size_t size();

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  std::vector<std::pair<ConsentScope, PendingConsent>> entries_;
};

// Sets the internal mark that lets a call type into a system security prompt.
void mark_security_prompt_input(bool allowed, Json& args);

struct BrowserGrantKey {
  std::string owner_label;
  std::string second_label;
  std::uint64_t number = 0;
  bool operator==(const BrowserGrantKey&) const = default;
  auto operator<=>(const BrowserGrantKey&) const = default;
};
BrowserGrantKey new_browser_grant_key(std::string_view owner_label, std::optional<std::string_view> second_label,
                                      std::uint64_t number);

// What the browser engine records about a grant; opaque to the store.
struct BrowserGrantSubject {
  std::string first_text;
  std::string second_text;
  std::string third_text;
  std::optional<std::string> consent_id;
  AnswerCell consent_answer;
  std::uint64_t second_number = 0;
  std::uint8_t first_code = 0;
  std::uint8_t second_code = 0;
};

enum class BrowserGrantState : std::uint8_t { issued, superseded, awaiting_cleanup, engine_state };

struct BrowserGrant {
  BrowserGrantKey key;
  BrowserGrantSubject subject;
  std::uint64_t id = 0;
  PermissionMode mode = PermissionMode::standard;
  std::optional<std::string> managed_policy_digest;
  std::optional<std::string> user_policy_digest;
  BrowserGrantState state = BrowserGrantState::issued;
  std::chrono::steady_clock::time_point superseded_at{};
  // The engine's state: a text and a value.
  std::string engine_text;
  AnyJson engine_value;
  std::chrono::steady_clock::time_point issued_at{};
  std::chrono::steady_clock::time_point last_used_at{};
  bool cleanup_needed = false;
};

// The browser engine's part in ending a session's grants.
class BrowserGrantEngine {
 public:
  virtual ~BrowserGrantEngine() = default;
  // Releases a live grant (called under the store lock). True when the grant
  // still needs the platform step (or the engine changed its state).
  virtual bool release(BrowserGrant& grant) = 0;
  // The platform cleanup of a grant: nothing, or the failure text.
  virtual std::optional<std::string> platform_cleanup(std::uint64_t number, std::uint64_t second_number,
                                                      std::uint8_t code) = 0;
};

class BrowserGrantStore {
 public:
  static constexpr std::chrono::seconds kRetention{1800};
  explicit BrowserGrantStore(std::shared_ptr<const Clock> clock = system_clocks()) : clock_(std::move(clock)) {}

  // `task_mode`: the mode of the session authorization of the current call,
  // when there is one; otherwise the environment's mode (standard when that
  // is in error).
  BrowserGrant issue_browser_grant(std::string_view owner_label, std::optional<std::string_view> second_label,
                                   std::uint64_t number, BrowserGrantSubject subject, bool cleanup_needed,
                                   std::optional<PermissionMode> task_mode);
  void retire_browser_grant(BrowserGrant grant);
  // False when every id has a retired superseded grant older than the
  // retention period; true otherwise (an empty retired list included).
  bool grant_retention_probe(const std::set<std::uint64_t>& ids, std::chrono::steady_clock::time_point now);
  // Ends the label's grants: releases live ones through the engine, runs the
  // platform cleanup of those that need it (after the lock), and keeps a
  // failed one for a later end of the same label. Returns the grants taken
  // out, or the failures joined with "; ".
  struct EndResult {
    std::vector<BrowserGrant> taken;
    std::optional<std::string> error;
  };
  EndResult end_session_browser_grants(std::string_view label, BrowserGrantEngine& engine);

  std::optional<BrowserGrant> live_grant(const BrowserGrantKey& key);
  std::vector<BrowserGrant> retired();

 private:
  std::shared_ptr<const Clock> clock_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex mu_;
  std::map<BrowserGrantKey, BrowserGrant> live_;
  std::vector<BrowserGrant> retired_;
};

}  // namespace kiv::core
