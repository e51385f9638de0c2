#include "kiv/core/sessions/claim_table.hpp"

#include "kiv/core/pipeline/session_cleanup.hpp"

namespace kiv::core {

std::optional<SessionClaimEntry> SessionClaimTable::entry(std::string_view label) {
  auto it = registry_.slots.find(label);
  if (it == registry_.slots.end()) return std::nullopt;
  const SessionSlot& s = it->second;
  SessionClaimEntry e;
  e.owner = s.owner;
  e.owner_kind = s.transport_kind;
  switch (s.state) {
    case SessionState::active: e.state = SessionEntryState::live; break;
    case SessionState::closing: e.state = SessionEntryState::ending; break;
    case SessionState::ended:
      e.state = s.owner_recorded ? SessionEntryState::released : SessionEntryState::ended;
      e.reclaim = s.close_kind;
      e.cleanup_pending = s.cleanup.hooks.has_value();
      if (!s.owner_recorded) e.owner.clear();
      break;
  }
  return e;
}

bool SessionClaimTable::departed(std::string_view transport_session_id) {
  return registry_.transport_times.find(transport_session_id) != registry_.transport_times.end();
}

bool SessionClaimTable::run_cleanup(std::string_view label) { return run_session_cleanup(registry_, label).complete; }

void SessionClaimTable::register_claim(const Claim& claim) {
  SessionSlot& slot = registry_.register_bound_episode(
      claim.decision == ClaimDecision::held, claim.label, claim.public_label, claim.transport_session_id,
      claim.public_label_absent, claim.family, static_cast<std::uint8_t>(claim.kind), idle_limit_);
  if (claim.authorization_instant) slot.authorization_instant = claim.authorization_instant;
  if (count_calls_) ++slot.in_flight;
}

void SessionClaimTable::notify_takeover(std::string_view label, std::string_view transport_session_id) {
  registry_.notify_session_started(label, transport_session_id);
}

}  // namespace kiv::core
