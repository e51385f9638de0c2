#include "atspi/native/deadline.hpp"

#include <algorithm>

namespace kiv::platform::atspi {

namespace {
thread_local OperationScope* tl_current = nullptr;
}  // namespace

struct OperationAccess {
  static Clock::time_point abandon_at(const OperationScope& s) { return s.abandon_at_; }
  static void abandon(OperationScope& s) { s.abandoned_ = true; }
};

OperationScope::OperationScope(Clock::duration limit)
    : deadline_(Clock::now() + limit), abandon_at_(deadline_ + kAbandonGrace), outer_(tl_current) {
  tl_current = this;
}

OperationScope::~OperationScope() { tl_current = outer_; }

bool OperationScope::abandoned() const { return abandoned_ || Clock::now() > abandon_at_; }

Clock::duration call_budget(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) return kCallCap;
  if (*deadline <= now) return Clock::duration::zero();
  return std::min<Clock::duration>(*deadline - now, kCallCap);
}

std::optional<Clock::time_point> operation_deadline() {
  if (tl_current == nullptr) return std::nullopt;
  return tl_current->deadline();
}

bool operation_deadline_passed() {
  auto d = operation_deadline();
  return d && Clock::now() >= *d;
}

Clock::duration current_call_budget() { return call_budget(operation_deadline(), Clock::now()); }

Clock::duration abandon_budget(Clock::duration outside) {
  if (tl_current == nullptr) return outside;
  auto left = OperationAccess::abandon_at(*tl_current) - Clock::now();
  return std::max(left, Clock::duration::zero());
}

void mark_operation_abandoned() {
  if (tl_current != nullptr) OperationAccess::abandon(*tl_current);
}

bool operation_pause(Clock::duration d) {
  if (tl_current == nullptr) {
    std::this_thread::sleep_for(d);
    return true;
  }
  auto left = abandon_budget(d);
  if (left < d) {
    std::this_thread::sleep_for(left);
    mark_operation_abandoned();
    return false;
  }
  std::this_thread::sleep_for(d);
  return true;
}

}  // namespace kiv::platform::atspi
