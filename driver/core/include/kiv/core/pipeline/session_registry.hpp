// The process-wide table of driver sessions: for each session label, who
// holds the session (its owner transport identity), whether it is live,
// ending or ended, how many calls are in flight in it, when it was last
// active and, once ended, how far its cleanup has got. Beside it: the
// departed-transport times, the set of runtimes suspended by revoke-all, and
// the registries that other components plug in (session start observers,
// session end hooks, cursor and recording state sources).
//
// Locks, always taken in this order and never held while an observer, a
// source or a cleanup hook runs (except as noted):
//   lifecycle_mutex()  close_driver_session, notify_session_started and the
//                      runtime's maintenance; start observers run under it;
//   mutex()            the table itself (the session registry lock);
//   end-hook lock      only while an end request arms a cleanup record.
// The observer and source registries each have their own lock; a source is
// asked with its registry's lock held and must not register or unregister
// sources from inside its operation.
//
// The lifecycle of a label:
//   no entry --claim--> live --end while busy--> ending --last call--> ended
//   live/ending with no call in flight --end--> ended (cleanup runs)
//   ended --reclaim after complete cleanup--> live (new generation)
// Ended records stay until the runtime's maintenance removes them or a
// reclaim replaces them. Each new live entry takes a new generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/clock.hpp"

namespace kiv::core {

struct CleanupFailure {
  std::string label;
  std::string message;
  bool operator==(const CleanupFailure&) const = default;
};

// What a session's cleanup run reports.
struct CleanupOutcome {
  std::vector<CleanupFailure> failures;
  bool complete = true;
  bool in_progress = false;
};

// A component's end-of-session work: given the session key, nothing on
// success or an error text. It may throw; the run reports that as a panic.
using CleanupFn = std::function<std::optional<std::string>(const std::string& session_key)>;

struct CleanupHook {
  std::uint64_t id = 0;
  std::string label;
  std::shared_ptr<const CleanupFn> callable;
};

struct CleanupRecord {
  // Absent once every hook has completed.
  std::optional<std::vector<CleanupHook>> hooks;
  std::vector<CleanupFailure> failures;
  std::set<std::uint64_t> completed;
  bool in_progress = false;
  // Changes whenever the hook list is replaced (armed again).
  std::uint8_t version = 0;
  // The expiry flag of the end request that armed the record.
  bool expiry = false;
};

enum class SessionState : std::uint8_t { active, closing, ended };

// Close kinds (also the close reasons of an ending session, where the
// expiry reason is replaced by the next request): 0 explicit, 1 expiry,
// 2 other.
inline constexpr std::uint8_t kCloseExplicit = 0;
inline constexpr std::uint8_t kCloseExpiry = 1;
inline constexpr std::uint8_t kCloseOther = 2;
// The close kind of an end request: expiry wins, then explicit, else other.
std::uint8_t close_kind_of(bool expiry, bool explicit_end);

// An end request recorded while calls were still in flight.
struct SessionEndRequest {
  std::string caller_label;
  std::uint8_t close_reason = kCloseOther;
  std::uint8_t close_flag = 0;
};

// The authorization side's per-session data. The authorization subsystem
// defines it and fills the slot when it binds a session; the registry only
// keeps it with the entry and drops it when the entry is replaced.
struct SessionAuthorizationData;

// Client kinds are the transport family (authz/session_claims.hpp,
// transport_family): 0 cli, 1 direct, 2 mcp; 3 python_sdk and 4
// typescript_sdk are reported but never derived from an identity.
// Transport kinds are TransportKind's bytes.

struct SessionSlot {
  SessionState state = SessionState::active;
  // Live and ending: the transport identity that holds the session. Ended:
  // the owner of the episode that ended, when owner_recorded.
  std::string owner;
  // False for an ended record of a label that was never claimed.
  bool owner_recorded = true;
  // The label shown to callers; absent for an unnamed implicit session.
  std::optional<std::string> public_label;
  std::chrono::steady_clock::time_point created_at{};
  std::uint64_t in_flight = 0;
  std::chrono::steady_clock::time_point last_activity{};
  // The session's own idle limit; overrides a caller's default.
  std::optional<std::chrono::nanoseconds> idle_limit;
  bool implicit = true;
  std::uint8_t client_kind = 1;
  std::uint8_t transport_kind = static_cast<std::uint8_t>(TransportKind::daemon);
  std::uint64_t generation = 0;
  // The instant of the session authorization the claim was made under.
  std::optional<std::chrono::steady_clock::time_point> authorization_instant;
  std::shared_ptr<SessionAuthorizationData> authorization;
  // Closing: the merged end requests. close_reason stays kCloseExpiry while
  // every request was an expiry; close_flag is set once one was explicit.
  std::uint8_t close_reason = kCloseOther;
  std::uint8_t close_flag = 0;
  std::string end_caller;
  // Ended.
  std::uint8_t close_kind = kCloseOther;
  // The session's consents outlive its teardown once (for the owner that
  // comes back to it): set on a live entry, it goes with the ended record
  // to the teardown, which honours it and clears it.
  bool keep_consent = false;
  CleanupRecord cleanup;

  bool bound() const { return state != SessionState::ended; }
};

// Why a call could not be admitted to its session.
enum class AdmissionRefusal {
  owned_by_other_transport,
  ended,
  cleanup_incomplete,
  ending,
  unavailable,
};

struct EnsureSessionRequest {
  std::string label;
  std::optional<std::string> transport_session_id;
  std::string session_id;
  TransportKind transport_kind = TransportKind::daemon;
  std::optional<IdleTtl> idle_ttl;
  // The caller-facing label; absent for an implicit session.
  std::optional<std::string> public_label;
  std::optional<std::chrono::steady_clock::time_point> authorization_instant;
};

struct SessionAdmitted {
  std::string session_id;
};
struct SessionNotAdmitted {
  AdmissionRefusal reason;
  // For owned_by_other_transport: the owner's transport kind.
  TransportKind owner_kind = TransportKind::daemon;
};
using EnsureSessionOutcome = std::variant<SessionAdmitted, SessionNotAdmitted>;

// 255 allows the claim; 8 means "not available to this transport"; other
// values mean the session has ended for this caller.
inline constexpr std::uint8_t kClaimAllowed = 255;
inline constexpr std::uint8_t kClaimNotAvailable = 8;
inline constexpr std::uint8_t kClaimEnded = 4;
// Refusal codes of a claim beside those: 0 to 3 the other owner's transport
// kind, 5 cleanup incomplete, 7 the caller's own session is ending.
inline constexpr std::uint8_t kClaimCleanupIncomplete = 5;
inline constexpr std::uint8_t kClaimEnding = 7;

// Whether a caller may claim a label.
struct SessionClaim {
  enum class Kind : std::uint8_t { new_session = 0, held = 1, take_over = 2, refused = 3 };
  Kind kind = Kind::refused;
  // For refused: the refusal code.
  std::uint8_t code = kClaimEnded;
  bool allowed() const { return kind != Kind::refused; }
};

enum class SessionLabelState { unknown, active, ending, ended };

// A conditional close: the session must have been idle (no call in flight)
// for its own limit, else for default_limit. Without default_limit the
// close is unconditional.
struct IdleCondition {
  std::chrono::steady_clock::time_point now{};
  std::optional<std::chrono::nanoseconds> default_limit;
};

enum class CloseResult : std::uint8_t {
  not_closed = 0,     // nothing changed, or the session was only marked ending
  ended = 1,          // a bound entry, or an unknown label, became ended now
  rearmed = 2,        // an expired record was ended again and its cleanup re-armed
  already_ended = 3,
};

using SessionStartFn = std::function<void(const std::string& label)>;
// Whether a session's agent cursor is visible / whether it is recorded.
using SessionStateFn = std::function<bool(const std::string& label)>;

class SessionRegistry {
 public:
  explicit SessionRegistry(std::shared_ptr<const Clock> clock = system_clocks());

  std::mutex& mutex() { return mu_; }
  std::mutex& lifecycle_mutex() { return lifecycle_mu_; }
  const Clock& clock() const { return *clock_; }

  // Data, read and written with mutex() held.
  std::map<std::string, SessionSlot, std::less<>> slots;
  // Departed transports: identity -> when it was recorded as gone. Kept by
  // the runtime's maintenance; read by the claim decision.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> transport_times;
  std::set<std::string, std::less<>> revoked_runtimes;
  std::uint64_t generation_counter = 0;

  // Registers a component's end-of-session hook; returns its id.
  std::uint64_t add_end_hook(std::string label, CleanupFn fn);
  void remove_end_hook(std::uint64_t id);
  // Session start observers, told when a claim revives an ended label.
  std::uint64_t add_start_observer(SessionStartFn fn);
  void remove_start_observer(std::uint64_t id);
  std::uint64_t add_cursor_state_source(SessionStateFn fn);
  void remove_cursor_state_source(std::uint64_t id);
  std::uint64_t add_recording_state_source(SessionStateFn fn);
  void remove_recording_state_source(std::uint64_t id);
  // The first source, in registration order, that answers true decides.
  bool session_cursor_visible(const std::string& label);
  bool session_recording_active(const std::string& label);

  bool runtime_is_revoked(std::string_view runtime_hex);
  void revoke_runtime(std::string runtime_hex);

  // Admits a call to its session (one more call in flight) or says why not.
  EnsureSessionOutcome ensure_session(const EnsureSessionRequest& request);

  // With mutex() held: whether `caller` may claim `label` (the rules of
  // authz/session_claims.hpp over this table). strict is start_session's
  // decision (it may revive ended labels it owned).
  SessionClaim classify_session_claim(std::string_view label, std::string_view caller, bool strict) const;
  // Whether `transport` may use `label` (kClaimAllowed or a refusal code);
  // the caller holds mutex().
  std::uint8_t classify_session_claim_locked(std::string_view label, std::string_view transport) const;
  // With mutex() held: the label's entry is ended and its cleanup has not
  // completed every hook.
  bool session_cleanup_incomplete(std::string_view label) const;
  // With mutex() held: makes (reuse false) or refreshes (reuse true) the
  // label's live entry and returns it. The caller adds its own call to
  // in_flight when it counts one.
  SessionSlot& register_bound_episode(bool reuse, std::string_view label, const std::optional<std::string>& public_label,
                                      std::string_view owner, bool implicit, std::uint8_t client_kind,
                                      std::uint8_t transport_kind, std::optional<std::chrono::nanoseconds> idle_limit);
  // Tells the start observers, when the label is live and held by `owner`.
  void notify_session_started(std::string_view label, std::string_view owner);

  // Ends a session. An owner given must match; a condition with a limit
  // closes only an idle session. A busy session is marked ending and its
  // last call completes the end. Runs the cleanup when the result is not
  // not_closed.
  CloseResult close_driver_session(std::string_view label, bool expiry, bool explicit_end,
                                   const std::optional<std::string>& expected_owner, const IdleCondition& condition);
  // The explicit end request of end_session (owner: the caller) or of a
  // runtime winding up its namespace (no owner). "" and "default" do nothing.
  void request_session_end(std::string_view label, const std::optional<std::string>& owner);
  // Ends a session with the flags of a recorded end request.
  void close_driver_session(std::string_view session_id, const SessionEndRequest& request);

  SessionLabelState session_label_state(std::string_view label);
  // None when the label has no entry; true for an ended record; false for a
  // live or ending one.
  std::optional<bool> session_is_registered(std::string_view label);
  // Removes the ended records and the departed-transport times whose key
  // begins with `prefix` (live and ending entries stay).
  void purge_ended_with_prefix(std::string_view prefix);

 private:
  struct Observer {
    std::uint64_t id = 0;
    std::shared_ptr<const SessionStartFn> fn;
  };
  struct Source {
    std::uint64_t id = 0;
    std::shared_ptr<const SessionStateFn> fn;
  };
  std::vector<CleanupHook> snapshot_end_hooks();
  void arm_session_cleanup(CleanupRecord& record, bool fresh, bool expiry);

  std::mutex lifecycle_mu_;
  std::mutex mu_;
  std::shared_ptr<const Clock> clock_;
  std::mutex hooks_mu_;
  std::uint64_t next_hook_id_ = 1;
  std::vector<CleanupHook> end_hooks_;
  std::mutex start_mu_;
  std::uint64_t next_start_id_ = 1;
  std::vector<Observer> start_observers_;
  std::mutex cursor_mu_;
  std::uint64_t next_cursor_id_ = 1;
  std::vector<Source> cursor_sources_;
  std::mutex recording_mu_;
  std::uint64_t next_recording_id_ = 1;
  std::vector<Source> recording_sources_;
};

// The registry of the process (created on first use).
std::shared_ptr<SessionRegistry> process_session_registry();

}  // namespace kiv::core
