// The action scope: every input action (a click, scroll, drag, key chord,
// typing, a cursor move) runs inside one shared `ActionContext` that carries
// the action's deadline and the sockets the action opened.
//
// Rules of use:
// - A thread that carries out an action installs the context as its current
//   one (`ActionScope`, or `enter_action_scope`/`exit_action_scope`); nested
//   scopes share the outer context, so one deadline and one cancellation hold
//   for the whole action.
// - Every wait inside the action is clipped with `action_deadline_after` or
//   `sleep_within_action`.
// - Every injected press, motion, wheel or key first passes the send gate
//   (`acquire_send_permit`, held while the event is written); releases never
//   pass the gate, so they are always sent.
// - Connections opened inside the action register their socket
//   (`register_action_socket`); cancelling the action shuts them down, so
//   blocked reads and writes return at once and no further event is sent.
// After an action has reported `foreground_timeout`, no further input event of
// that action reaches the desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::session {

using Clock = std::chrono::steady_clock;

class SendPermit;
Result<SendPermit> acquire_send_permit();

class ActionContext {
 public:
  explicit ActionContext(Clock::time_point deadline) : deadline(deadline) {}
  ~ActionContext();  // closes the registered duplicates
  ActionContext(const ActionContext&) = delete;
  ActionContext& operator=(const ActionContext&) = delete;

  // The value the running tool call keeps for itself (none outside a
  // call), taken when the context is made. Nothing reads it: it only keeps
  // that value alive while any holder of the context lives, so work that
  // outlives its call (a step abandoned at its time-out) keeps what the call
  // held, such as the desktop lane.
  std::shared_ptr<const void> call_guard;
  // The moment the action's time is up; never changes.
  const Clock::time_point deadline;

  bool cancelled() const;
  bool expired() const { return Clock::now() >= deadline; }

 private:
  friend class SendPermit;
  friend Result<SendPermit> acquire_send_permit();
  friend Result<Done> register_action_socket(int fd);
  friend void cancel_action_io(ActionContext& context);
  friend void sleep_within_action(Clock::duration pause);

  mutable std::mutex sockets_mutex_;
  // Absent once the action is cancelled; the descriptors are duplicates
  // owned here.
  std::optional<std::vector<int>> sockets_{std::vector<int>{}};
  std::condition_variable cancelled_cv_;
  std::mutex send_mutex_;
};

// A new context whose deadline is now + budget; its call guard is the
// calling thread's call value (`core::current_call_value`).
std::shared_ptr<ActionContext> new_action_scope(Clock::duration budget);
// Installs `context` as the thread's current one; returns the one it replaced.
std::shared_ptr<ActionContext> enter_action_scope(std::shared_ptr<ActionContext> context);
// Puts `previous` back.
void exit_action_scope(std::shared_ptr<ActionContext> previous);
// The thread's current context, if any.
std::shared_ptr<ActionContext> current_action_context();

// Installs a context for the scope's lifetime. With a budget it shares the
// thread's current context when there is one (a nested step), else it makes
// and owns one; an owned context is cancelled when the scope ends, which
// closes the sockets it registered.
class ActionScope {
 public:
  explicit ActionScope(Clock::duration budget);
  explicit ActionScope(std::shared_ptr<ActionContext> context);
  ~ActionScope();
  ActionScope(const ActionScope&) = delete;
  ActionScope& operator=(const ActionScope&) = delete;
  const std::shared_ptr<ActionContext>& context() const { return context_; }

 private:
  std::shared_ptr<ActionContext> context_;
  std::shared_ptr<ActionContext> previous_;
  bool owns_ = false;
};

// now + budget, but not later than the current action's deadline.
Clock::time_point action_deadline_after(Clock::duration budget);

// Sleeps for `pause`, ending early at the action's deadline or its cancel.
void sleep_within_action(Clock::duration pause);

// The refusal of an input event after the deadline or a cancel.
Error foreground_timeout_error();

// The send gate. While a permit lives, the current action's send lock is held:
// create it immediately before writing one injected event and drop it right
// after. Without a current action the permit is granted and holds nothing.
class SendPermit {
 public:
  SendPermit(SendPermit&&) noexcept = default;
  SendPermit& operator=(SendPermit&&) noexcept = default;
  ~SendPermit() = default;

 private:
  friend Result<SendPermit> acquire_send_permit();
  SendPermit() = default;
  std::shared_ptr<ActionContext> context_;
  std::unique_lock<std::mutex> lock_;
};
Result<SendPermit> acquire_send_permit();

// Runs `send` under the send gate; `send` returns Result<Done>.
template <class Send>
Result<Done> input_send_gate(Send&& send) {
  auto permit = acquire_send_permit();
  if (!permit) return fail(permit.error());
  return std::forward<Send>(send)();
}

// Registers a duplicate of `fd` with the current action so that cancelling it
// shuts the connection down. Without a current action it does nothing; with a
// cancelled one the connection is shut down at once (the result is still ok).
Result<Done> register_action_socket(int fd);

// Cancels the scope: shuts down and closes its registered sockets and waits
// for an event being sent to finish. Safe to call more than once.
void cancel_action_io(ActionContext& context);
void release_action_context(std::shared_ptr<ActionContext> context);

// A duration with its unit, exact: "12s", "12.04s", "850ms", "0ns".
std::string format_step_timeout(Clock::duration d);

// Runs one blocking step of a tool inside a scope under a time-out: shares the
// calling thread's context when it has one, else makes one for `budget`. The
// step runs on a thread of its own with the context installed. When the time
// runs out the context is cancelled and the foreground_timeout failure is
// returned; the step runs on until its next gate check or socket operation
// fails. `step` returns Result<T>.
template <class T>
Result<T> run_action_step(std::string_view label, Clock::duration budget,
                          std::function<Result<T>(const std::shared_ptr<ActionContext>&)> step) {
  auto shared = current_action_context();
  bool owned = !shared;
  auto context = owned ? new_action_scope(budget) : shared;
  // A fresh scope's time-out is its budget; a shared one's is cut to what
  // is left of the outer deadline (zero once it has passed).
  auto timeout = budget;
  if (!owned) {
    auto left = context->deadline - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    if (left < timeout) timeout = left;
  }

  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  std::thread([context, promise, step = std::move(step)]() mutable {
    auto previous = enter_action_scope(context);
    try {
      promise->set_value(step(context));
    } catch (const std::exception& e) {
      promise->set_value(fail(std::string("Task error: ") + e.what()));
    } catch (...) {
      promise->set_value(fail(std::string("Task error: unknown fault")));
    }
    exit_action_scope(std::move(previous));
  }).detach();

  std::optional<Result<T>> result;
  if (future.wait_for(timeout) == std::future_status::ready) {
    result.emplace(future.get());
  } else {
    cancel_action_io(*context);
    result.emplace(fail(Error("foreground_timeout: " + std::string(label) + " did not complete within " +
                                  format_step_timeout(timeout) +
                                  "; the X server or the target application may be wedged. Take a screenshot "
                                  "before retrying",
                              ErrorKind::foreground_timeout)));
  }
  if (owned) cancel_action_io(*context);
  return std::move(*result);
}

}  // namespace kiv::platform::session
