#include "kiv/core/sessions/activity.hpp"

namespace kiv::core {

void InflightCallSet::register_inflight_call(std::uint64_t id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

void InflightCallSet::unregister_inflight_call(std::uint64_t id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

bool InflightCallSet::contains(std::uint64_t id) {
  std::lock_guard lock(mu_);
  return ids_.count(id) != 0;
}

std::shared_ptr<InflightCallSet> process_inflight_calls() {
  static const auto set = std::make_shared<InflightCallSet>();
  return set;
}

ActivityGuard::~ActivityGuard() { release(); }

void ActivityGuard::release(std::chrono::steady_clock::time_point now) {
  auto record = std::move(record_);
  record_.reset();
  if (!record) return;
  std::lock_guard lock(record->mu);
  if (!record->idle_since && record->generation == generation_) record->idle_since = now;
}

ActivityGuard begin_activity(const std::shared_ptr<ActivityRecord>& record, std::uint64_t generation) {
  {
    std::lock_guard lock(record->mu);
    record->generation = generation;
    record->idle_since.reset();
  }
  return ActivityGuard(record, generation);
}

void release_activity_guard(ActivityGuard& guard, std::chrono::steady_clock::time_point now) { guard.release(now); }

}  // namespace kiv::core
