// Session transport ownership: whether the calling connection may use the
// session label it names, and the claim of that label for it. A label
// nobody holds is created, one the caller holds is reused, one left behind
// by a connection that has gone may be taken over after its cleanup, and one
// live on another connection is refused.
//
// The session table itself belongs to the session layer; this code reads it
// through SessionClaimRegistry, under the table's lock, and never holds that
// lock while a cleanup runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/authorization.hpp"

namespace kiv::core {

// 0 cli, 1 daemon, 2 MCP (stdio and HTTP).
std::uint8_t transport_family(TransportKind kind);

enum class SessionEntryState : std::uint8_t { live, ending, ended, released };

// What the claim decision reads of one label's entry.
struct SessionClaimEntry {
  SessionEntryState state = SessionEntryState::live;
  // live and ending: the holder; released: the former holder.
  std::string owner;
  // The holder's transport kind as recorded at its claim (0 to 3).
  std::uint8_t owner_kind = 1;
  // released: 0, 1 or 2.
  std::uint8_t reclaim = 0;
  // released and ended: a cleanup of the session is still pending.
  bool cleanup_pending = false;
};

enum class ClaimDecision : std::uint8_t { new_session = 0, held = 1, take_over = 2 };

// Refusal codes: 0 to 3 the holder's transport kind; 4 ended or not
// claimable; 5 cleanup incomplete; 7 the caller's own session is ending;
// 8 the caller's connection has gone.
inline constexpr std::uint8_t kClaimRefusedEnded = 4;
inline constexpr std::uint8_t kClaimRefusedCleanup = 5;
inline constexpr std::uint8_t kClaimRefusedEnding = 7;
inline constexpr std::uint8_t kClaimRefusedDeparted = 8;

struct ClaimOutcome {
  std::optional<ClaimDecision> decision;
  std::uint8_t refusal = 0;
  static ClaimOutcome allow(ClaimDecision d) { return {d, 0}; }
  static ClaimOutcome refuse(std::uint8_t code) { return {std::nullopt, code}; }
  bool operator==(const ClaimOutcome&) const = default;
};

// The session table as the claim reads and changes it. entry(), departed()
// and register_claim() are called with mutex() held; run_cleanup() and
// notify_takeover() without it.
class SessionClaimRegistry {
 public:
  virtual ~SessionClaimRegistry() = default;
  virtual std::mutex& mutex() = 0;
  virtual std::optional<SessionClaimEntry> entry(std::string_view label) = 0;
  // Whether the transport session id is in the departed-transport table.
  virtual bool departed(std::string_view transport_session_id) = 0;
  // Runs the label's session cleanup; whether it completed.
  virtual bool run_cleanup(std::string_view label) = 0;
  struct Claim {
    ClaimDecision decision = ClaimDecision::new_session;
    std::string label;
    std::optional<std::string> public_label;
    std::string transport_session_id;
    bool public_label_absent = false;
    TransportKind kind = TransportKind::daemon;
    std::uint8_t family = 1;
    std::optional<std::chrono::steady_clock::time_point> authorization_instant;
  };
  // Creates the entry (new, take over) or refreshes it (held), and counts
  // one more call in flight.
  virtual void register_claim(const Claim& claim) = 0;
  virtual void notify_takeover(std::string_view label, std::string_view transport_session_id) = 0;
};

// The decision for `caller` (a transport session id) claiming `label`; the
// caller holds the registry's lock.
ClaimOutcome classify_session_claim(SessionClaimRegistry& registry, std::string_view label, std::string_view caller,
                                    bool strict);
// Released or ended with a cleanup still pending; the caller holds the lock.
bool session_cleanup_pending(SessionClaimRegistry& registry, std::string_view label);

// The claim of an ordinary tool call: the claimed label, or a refusal code.
Expected<std::string, std::uint8_t> ensure_session(SessionClaimRegistry& registry, SessionClaimRegistry::Claim claim);

}  // namespace kiv::core
