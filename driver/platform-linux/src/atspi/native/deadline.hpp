// The operation deadline of accessibility work.
//
// An operation (a walk, an action, a scroll, a value read, a listing) fixes
// one deadline with `with_operation_deadline`; every D-Bus exchange inside it
// takes what is left of that deadline, at most 3 seconds. 500 ms after the
// deadline the operation is abandoned: exchanges and pauses no longer wait,
// and `with_operation_deadline` reports it as expired (nullopt), whatever the
// operation returned.
//
// Operations run on the calling thread, so the deadline is kept per thread,
// with nested operations stacked: an inner operation sees its own deadline,
// and the outer one is back in force when it ends. Work handed to another
// thread does not inherit it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace kiv::platform::atspi {

using Clock = std::chrono::steady_clock;

// The cap of one exchange, and the budget of an exchange outside any operation.
inline constexpr Clock::duration kCallCap = std::chrono::seconds(3);
// How long after its deadline an operation is abandoned.
inline constexpr Clock::duration kAbandonGrace = std::chrono::milliseconds(500);

// The budget of one exchange: what is left of `deadline` (zero when it has
// passed), at most 3 s; 3 s without a deadline.
Clock::duration call_budget(std::optional<Clock::time_point> deadline, Clock::time_point now);

// The calling thread's current operation deadline, if any.
std::optional<Clock::time_point> operation_deadline();

// True when an operation deadline is set and the clock has reached it.
bool operation_deadline_passed();

// call_budget of the current operation, now.
Clock::duration current_call_budget();

// What is left before the current operation is abandoned (its deadline plus
// 500 ms), or `outside` when no operation runs. Exchanges that only the
// operation's own limit bounds use it.
Clock::duration abandon_budget(Clock::duration outside);

// Marks the current operation as abandoned (an exchange or pause ran into
// the abandon point).
void mark_operation_abandoned();

// Pauses for `d`, but not past the abandon point; false when cut short.
bool operation_pause(Clock::duration d);

class OperationScope {
 public:
  explicit OperationScope(Clock::duration limit);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  // True when the operation ran into its abandon point.
  bool abandoned() const;
  Clock::time_point deadline() const { return deadline_; }

 private:
  friend struct OperationAccess;
  Clock::time_point deadline_;
  Clock::time_point abandon_at_;
  bool abandoned_ = false;
  OperationScope* outer_;
};

// Runs `op` with an operation deadline of now + `limit`. nullopt: expired
// (the operation ran into its deadline + 500 ms).
template <class F>
auto with_operation_deadline(Clock::duration limit, F&& op) -> std::optional<std::invoke_result_t<F>> {
  OperationScope scope(limit);
  auto result = std::forward<F>(op)();
  if (scope.abandoned()) return std::nullopt;
  return result;
}

// Runs a blocking job on a thread of its own and waits for it until
// `deadline`; nullopt when it is late (its result is then dropped). The job
// must own everything it uses.
template <class F>
auto run_blocking_within_deadline(F job, Clock::time_point deadline) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<R> result;
  };
  if (Clock::now() >= deadline) return std::nullopt;
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, job = std::move(job)]() mutable {
      R r = job();
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(r));
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(shared->mutex);
  shared->cv.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace kiv::platform::atspi
