#include "kiv/core/pipeline/session_lease.hpp"

#include <optional>

namespace kiv::core {

void finish_session_call(SessionRegistry& registry, std::string_view session_id) {
  std::optional<SessionEndRequest> close;
  std::string owner;
  {
    std::lock_guard lock(registry.mutex());
    auto it = registry.slots.find(session_id);
    if (it == registry.slots.end()) return;
    SessionSlot& slot = it->second;
    if (slot.state == SessionState::ended) return;
    if (slot.in_flight > 0) --slot.in_flight;
    slot.last_activity = registry.clock().steady_now();
    if (slot.state == SessionState::closing && slot.in_flight == 0) {
      close = SessionEndRequest{slot.end_caller, slot.close_reason, slot.close_flag};
      owner = slot.owner;
    }
  }
  if (close)
    registry.close_driver_session(session_id, close->close_reason == kCloseExpiry, close->close_flag != 0, owner,
                                  IdleCondition{});
}

SessionCallLease::SessionCallLease(std::shared_ptr<SessionRegistry> registry, std::string session_id)
    : registry_(std::move(registry)), session_id_(std::move(session_id)) {}

SessionCallLease::SessionCallLease(SessionCallLease&& other) noexcept
    : registry_(std::move(other.registry_)), session_id_(std::move(other.session_id_)) {
  other.registry_.reset();
}

SessionCallLease& SessionCallLease::operator=(SessionCallLease&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    session_id_ = std::move(other.session_id_);
    other.registry_.reset();
  }
  return *this;
}

SessionCallLease::~SessionCallLease() { release(); }

void SessionCallLease::release() {
  if (!registry_) return;
  auto registry = std::move(registry_);
  registry_.reset();
  finish_session_call(*registry, session_id_);
  session_id_.clear();
}

}  // namespace kiv::core
