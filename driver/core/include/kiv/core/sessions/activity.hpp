// The in-flight call ids of the process and the activity record that the
// call gate stamps: a call that starts marks the record busy under a new
// generation; when its guard is released the record becomes idle since
// then, unless a later call has started meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kiv::core {

// Process-wide set of the numeric ids of admitted calls.
class InflightCallSet {
 public:
  void register_inflight_call(std::uint64_t id);
  // An absent id is ignored.
  void unregister_inflight_call(std::uint64_t id);
  bool contains(std::uint64_t id);

 private:
  std::mutex mu_;
  std::set<std::uint64_t> ids_;
};
std::shared_ptr<InflightCallSet> process_inflight_calls();

struct ActivityRecord {
  std::mutex mu;
  std::uint64_t generation = 0;
  // None while busy.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
};

class ActivityGuard {
 public:
  ActivityGuard() = default;
  ActivityGuard(std::shared_ptr<ActivityRecord> record, std::uint64_t generation)
      : record_(std::move(record)), generation_(generation) {}
  ActivityGuard(ActivityGuard&& other) noexcept = default;
  ActivityGuard& operator=(ActivityGuard&& other) noexcept = default;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard();

  bool empty() const { return record_ == nullptr; }
  // Takes the record out (the guard becomes empty) and, when the record is
  // still busy under this guard's generation, marks it idle since `now`.
  void release(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::shared_ptr<ActivityRecord> record_;
  std::uint64_t generation_ = 0;
};

// A call starts: the record takes `generation`, becomes busy, and the call
// gets the guard.
ActivityGuard begin_activity(const std::shared_ptr<ActivityRecord>& record, std::uint64_t generation);
void release_activity_guard(ActivityGuard& guard, std::chrono::steady_clock::time_point now);

}  // namespace kiv::core
