#include "kiv/core/authz/session_claims.hpp"

namespace kiv::core {

std::uint8_t transport_family(TransportKind kind) {
  switch (kind) {
    case TransportKind::cli: return 0;
    case TransportKind::daemon: return 1;
    case TransportKind::mcp_stdio:
    case TransportKind::mcp_http: return 2;
  }
  return 1;
}

ClaimOutcome classify_session_claim(SessionClaimRegistry& registry, std::string_view label, std::string_view caller,
                                    bool strict) {
  if (label.empty() || label == "default") return ClaimOutcome::refuse(kClaimRefusedEnded);
  if (label != caller && registry.departed(caller)) return ClaimOutcome::refuse(kClaimRefusedDeparted);
  auto entry = registry.entry(label);
  if (!entry) return ClaimOutcome::allow(ClaimDecision::new_session);
  switch (entry->state) {
    case SessionEntryState::live:
      if (entry->owner == caller) return ClaimOutcome::allow(ClaimDecision::held);
      return ClaimOutcome::refuse(entry->owner_kind);
    case SessionEntryState::ending:
      if (entry->owner == caller) return ClaimOutcome::refuse(kClaimRefusedEnding);
      return ClaimOutcome::refuse(entry->owner_kind);
    case SessionEntryState::ended:
      if (strict && label == caller) return ClaimOutcome::allow(ClaimDecision::take_over);
      return ClaimOutcome::refuse(kClaimRefusedEnded);
    case SessionEntryState::released: {
      const std::string& former = entry->owner;
      bool departed = former != label && former != caller && registry.departed(former);
      if (strict) {
        if (former == caller || departed) return ClaimOutcome::allow(ClaimDecision::take_over);
        return ClaimOutcome::refuse(kClaimRefusedEnded);
      }
      if (former == caller) {
        if (entry->reclaim == 1) return ClaimOutcome::allow(ClaimDecision::take_over);
        return ClaimOutcome::refuse(kClaimRefusedEnded);
      }
      if (entry->reclaim != 0 && departed) return ClaimOutcome::allow(ClaimDecision::take_over);
      return ClaimOutcome::refuse(kClaimRefusedEnded);
    }
  }
  return ClaimOutcome::refuse(kClaimRefusedEnded);
}

bool session_cleanup_pending(SessionClaimRegistry& registry, std::string_view label) {
  auto entry = registry.entry(label);
  if (!entry) return false;
  if (entry->state != SessionEntryState::released && entry->state != SessionEntryState::ended) return false;
  return entry->cleanup_pending;
}

Expected<std::string, std::uint8_t> ensure_session(SessionClaimRegistry& registry, SessionClaimRegistry::Claim claim) {
  ClaimOutcome first;
  {
    std::lock_guard lock(registry.mutex());
    first = classify_session_claim(registry, claim.label, claim.transport_session_id, false);
  }
  if (!first.decision) return unexpected(first.refusal);
  if (*first.decision == ClaimDecision::take_over && !registry.run_cleanup(claim.label))
    return unexpected(kClaimRefusedCleanup);
  ClaimOutcome second;
  {
    std::lock_guard lock(registry.mutex());
    second = classify_session_claim(registry, claim.label, claim.transport_session_id, false);
    if (!second.decision) return unexpected(second.refusal);
    if (*second.decision == ClaimDecision::take_over && session_cleanup_pending(registry, claim.label))
      return unexpected(kClaimRefusedCleanup);
    claim.decision = *second.decision;
    registry.register_claim(claim);
  }
  if (*second.decision == ClaimDecision::take_over) registry.notify_takeover(claim.label, claim.transport_session_id);
  return claim.label;
}

}  // namespace kiv::core
