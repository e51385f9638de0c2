#include "kiv/core/pipeline/session_registry.hpp"

#include <algorithm>

#include "kiv/core/pipeline/session_cleanup.hpp"
#include "kiv/core/sessions/claim_table.hpp"

namespace kiv::core {

std::uint8_t close_kind_of(bool expiry, bool explicit_end) {
  if (expiry) return kCloseExpiry;
  return explicit_end ? kCloseExplicit : kCloseOther;
}

SessionRegistry::SessionRegistry(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<SessionRegistry> process_session_registry() {
  static const auto registry = std::make_shared<SessionRegistry>();
  return registry;
}

// ---- Observers and sources ----

std::uint64_t SessionRegistry::add_end_hook(std::string label, CleanupFn fn) {
  std::lock_guard lock(hooks_mu_);
  std::uint64_t id = next_hook_id_++;
  end_hooks_.push_back({id, std::move(label), std::make_shared<const CleanupFn>(std::move(fn))});
  return id;
}

void SessionRegistry::remove_end_hook(std::uint64_t id) {
  std::lock_guard lock(hooks_mu_);
  end_hooks_.erase(std::remove_if(end_hooks_.begin(), end_hooks_.end(), [&](const CleanupHook& h) { return h.id == id; }),
                   end_hooks_.end());
}

std::vector<CleanupHook> SessionRegistry::snapshot_end_hooks() {
  std::lock_guard lock(hooks_mu_);
  auto hooks = end_hooks_;
  std::sort(hooks.begin(), hooks.end(), [](const CleanupHook& a, const CleanupHook& b) { return a.id < b.id; });
  return hooks;
}

std::uint64_t SessionRegistry::add_start_observer(SessionStartFn fn) {
  std::lock_guard lock(start_mu_);
  std::uint64_t id = next_start_id_++;
  start_observers_.push_back({id, std::make_shared<const SessionStartFn>(std::move(fn))});
  return id;
}

void SessionRegistry::remove_start_observer(std::uint64_t id) {
  std::lock_guard lock(start_mu_);
  std::erase_if(start_observers_, [&](const Observer& o) { return o.id == id; });
}

std::uint64_t SessionRegistry::add_cursor_state_source(SessionStateFn fn) {
  std::lock_guard lock(cursor_mu_);
  std::uint64_t id = next_cursor_id_++;
  cursor_sources_.push_back({id, std::make_shared<const SessionStateFn>(std::move(fn))});
  return id;
}

void SessionRegistry::remove_cursor_state_source(std::uint64_t id) {
  std::lock_guard lock(cursor_mu_);
  std::erase_if(cursor_sources_, [&](const Source& s) { return s.id == id; });
}

std::uint64_t SessionRegistry::add_recording_state_source(SessionStateFn fn) {
  std::lock_guard lock(recording_mu_);
  std::uint64_t id = next_recording_id_++;
  recording_sources_.push_back({id, std::make_shared<const SessionStateFn>(std::move(fn))});
  return id;
}

void SessionRegistry::remove_recording_state_source(std::uint64_t id) {
  std::lock_guard lock(recording_mu_);
  std::erase_if(recording_sources_, [&](const Source& s) { return s.id == id; });
}

bool SessionRegistry::session_cursor_visible(const std::string& label) {
  std::lock_guard lock(cursor_mu_);
  for (const auto& s : cursor_sources_)
    if ((*s.fn)(label)) return true;
  return false;
}

bool SessionRegistry::session_recording_active(const std::string& label) {
  std::lock_guard lock(recording_mu_);
  for (const auto& s : recording_sources_)
    if ((*s.fn)(label)) return true;
  return false;
}

// ---- Revoked runtimes ----

bool SessionRegistry::runtime_is_revoked(std::string_view runtime_hex) {
  std::lock_guard lock(mu_);
  return revoked_runtimes.find(runtime_hex) != revoked_runtimes.end();
}

void SessionRegistry::revoke_runtime(std::string runtime_hex) {
  std::lock_guard lock(mu_);
  revoked_runtimes.insert(std::move(runtime_hex));
}

// ---- Claims ----

SessionClaim SessionRegistry::classify_session_claim(std::string_view label, std::string_view caller,
                                                     bool strict) const {
  // The table is only read here; the adapter's other operations are unused.
  SessionClaimTable table(const_cast<SessionRegistry&>(*this));
  auto outcome = kiv::core::classify_session_claim(table, label, caller, strict);
  if (!outcome.decision) return {SessionClaim::Kind::refused, outcome.refusal};
  return {static_cast<SessionClaim::Kind>(*outcome.decision), 0};
}

std::uint8_t SessionRegistry::classify_session_claim_locked(std::string_view label, std::string_view transport) const {
  auto claim = classify_session_claim(label, transport, false);
  return claim.allowed() ? kClaimAllowed : claim.code;
}

bool SessionRegistry::session_cleanup_incomplete(std::string_view label) const {
  auto it = slots.find(label);
  return it != slots.end() && it->second.state == SessionState::ended && it->second.cleanup.hooks.has_value();
}

SessionSlot& SessionRegistry::register_bound_episode(bool reuse, std::string_view label,
                                                     const std::optional<std::string>& public_label,
                                                     std::string_view owner, bool implicit, std::uint8_t client_kind,
                                                     std::uint8_t transport_kind,
                                                     std::optional<std::chrono::nanoseconds> idle_limit) {
  const auto now = clock_->steady_now();
  if (!reuse) {
    SessionSlot slot;
    slot.state = SessionState::active;
    slot.generation = ++generation_counter;
    slot.created_at = now;
    slot.last_activity = now;
    slot.owner = std::string(owner);
    slot.public_label = public_label;
    slot.idle_limit = idle_limit;
    slot.in_flight = 0;
    slot.implicit = implicit;
    slot.client_kind = client_kind;
    slot.transport_kind = transport_kind;
    slots.insert_or_assign(std::string(label), std::move(slot));
  }
  SessionSlot& slot = slots.find(label)->second;
  if (idle_limit) slot.idle_limit = idle_limit;
  slot.last_activity = now;
  return slot;
}

void SessionRegistry::notify_session_started(std::string_view label, std::string_view owner) {
  std::vector<Observer> observers;
  {
    std::lock_guard lock(start_mu_);
    observers = start_observers_;
  }
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    auto it = slots.find(label);
    if (it == slots.end() || it->second.state != SessionState::active || it->second.owner != owner) return;
  }
  const std::string key(label);
  for (const auto& o : observers) (*o.fn)(key);
}

EnsureSessionOutcome SessionRegistry::ensure_session(const EnsureSessionRequest& request) {
  std::optional<std::chrono::nanoseconds> idle_limit;
  if (request.idle_ttl)
    idle_limit = std::chrono::seconds(request.idle_ttl->seconds) + std::chrono::nanoseconds(request.idle_ttl->nanos);
  SessionClaimTable table(*this, true, idle_limit);
  SessionClaimRegistry::Claim claim;
  claim.label = request.session_id;
  claim.public_label = request.public_label;
  claim.transport_session_id = request.transport_session_id && !request.transport_session_id->empty()
                                   ? *request.transport_session_id
                                   : request.session_id;
  claim.public_label_absent = !request.public_label;
  claim.kind = request.transport_kind;
  claim.family = transport_family(request.transport_kind);
  claim.authorization_instant = request.authorization_instant;
  auto claimed = kiv::core::ensure_session(table, std::move(claim));
  if (claimed) return SessionAdmitted{*claimed};
  switch (const std::uint8_t code = claimed.error()) {
    case 0:
    case 1:
    case 2:
    case 3:
      return SessionNotAdmitted{AdmissionRefusal::owned_by_other_transport, static_cast<TransportKind>(code)};
    case kClaimCleanupIncomplete: return SessionNotAdmitted{AdmissionRefusal::cleanup_incomplete};
    case kClaimEnding: return SessionNotAdmitted{AdmissionRefusal::ending};
    case kClaimNotAvailable: return SessionNotAdmitted{AdmissionRefusal::unavailable};
    default: return SessionNotAdmitted{AdmissionRefusal::ended};
  }
}

// ---- Ending ----

void SessionRegistry::arm_session_cleanup(CleanupRecord& record, bool fresh, bool expiry) {
  auto hooks = snapshot_end_hooks();
  if (fresh) {
    record = CleanupRecord{};
    record.hooks = std::move(hooks);
    record.expiry = expiry;
    return;
  }
  record.hooks = std::move(hooks);
  record.expiry = expiry;
  record.completed.clear();
  record.failures.clear();
  ++record.version;
}

CloseResult SessionRegistry::close_driver_session(std::string_view label, bool expiry, bool explicit_end,
                                                  const std::optional<std::string>& expected_owner,
                                                  const IdleCondition& condition) {
  CloseResult result = CloseResult::not_closed;
  {
    std::lock_guard lifecycle(lifecycle_mu_);
    std::lock_guard lock(mu_);
    auto it = slots.find(label);
    if (expected_owner) {
      if (it == slots.end()) return CloseResult::not_closed;
      const SessionSlot& s = it->second;
      if (!s.owner_recorded || s.owner != *expected_owner) return CloseResult::not_closed;
    }
    if (condition.default_limit) {
      if (it == slots.end() || !it->second.bound() || it->second.in_flight != 0) return CloseResult::not_closed;
      const SessionSlot& s = it->second;
      if (condition.now < s.last_activity) return CloseResult::not_closed;
      auto limit = s.idle_limit ? *s.idle_limit : *condition.default_limit;
      if (condition.now - s.last_activity < limit) return CloseResult::not_closed;
    }
    const std::uint8_t kind = close_kind_of(expiry, explicit_end);
    if (it == slots.end()) {
      SessionSlot ended;
      ended.state = SessionState::ended;
      ended.owner_recorded = false;
      ended.close_kind = kind;
      ended.generation = ++generation_counter;
      arm_session_cleanup(ended.cleanup, true, expiry);
      slots.emplace(std::string(label), std::move(ended));
      result = CloseResult::ended;
    } else if (SessionSlot& s = it->second; s.bound()) {
      if (s.in_flight > 0) {
        mark_session_closing(s, kind, explicit_end ? 1 : 0);
        return CloseResult::not_closed;
      }
      SessionSlot ended;
      ended.state = SessionState::ended;
      ended.owner = s.owner;
      ended.owner_recorded = true;
      ended.close_kind = kind;
      ended.generation = s.generation;
      // The standing to keep its consents goes with the record to its teardown.
      ended.keep_consent = s.keep_consent;
      arm_session_cleanup(ended.cleanup, true, expiry);
      s = std::move(ended);
      result = CloseResult::ended;
    } else if (s.close_kind == kCloseExpiry && !expiry) {
      s.close_kind = explicit_end ? kCloseExplicit : kCloseOther;
      arm_session_cleanup(s.cleanup, !s.cleanup.hooks.has_value(), false);
      result = CloseResult::rearmed;
    } else {
      if (explicit_end) s.close_kind = kCloseExplicit;
      result = CloseResult::already_ended;
    }
  }
  run_session_cleanup(*this, label);
  return result;
}

void SessionRegistry::request_session_end(std::string_view label, const std::optional<std::string>& owner) {
  if (label.empty() || label == "default") return;
  {
    std::lock_guard lock(mu_);
    auto it = slots.find(label);
    if (it != slots.end() && it->second.bound()) {
      SessionSlot& s = it->second;
      if (owner && *owner != s.owner) return;
      if (s.in_flight > 0) {
        mark_session_closing(s, kCloseExplicit, 1);
        return;
      }
    }
  }
  close_driver_session(label, false, true, owner, IdleCondition{});
}

void SessionRegistry::close_driver_session(std::string_view session_id, const SessionEndRequest& request) {
  std::optional<std::string> owner;
  {
    std::lock_guard lock(mu_);
    auto it = slots.find(session_id);
    if (it != slots.end() && it->second.bound()) owner = it->second.owner;
  }
  close_driver_session(session_id, request.close_reason == kCloseExpiry, request.close_flag != 0, owner,
                       IdleCondition{});
}

SessionLabelState SessionRegistry::session_label_state(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = slots.find(label);
  if (it == slots.end()) return SessionLabelState::unknown;
  switch (it->second.state) {
    case SessionState::active: return SessionLabelState::active;
    case SessionState::closing: return SessionLabelState::ending;
    case SessionState::ended: return SessionLabelState::ended;
  }
  return SessionLabelState::unknown;
}

std::optional<bool> SessionRegistry::session_is_registered(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = slots.find(label);
  if (it == slots.end()) return std::nullopt;
  return it->second.state == SessionState::ended;
}

void SessionRegistry::purge_ended_with_prefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::erase_if(slots, [&](const auto& e) {
    return e.second.state == SessionState::ended && std::string_view(e.first).substr(0, prefix.size()) == prefix;
  });
  std::erase_if(transport_times,
                [&](const auto& e) { return std::string_view(e.first).substr(0, prefix.size()) == prefix; });
}

}  // namespace kiv::core
