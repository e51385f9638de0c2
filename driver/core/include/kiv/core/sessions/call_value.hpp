// The value a running tool call keeps for itself (for an input call, its
// desktop lane lease), as seen by the blocking work done for that call.
//
// A call's coroutine moves between threads, so nothing finds the value by
// thread on the run-time's side; the blocking work of a call has a thread of
// its own, and the value is installed there for the work's length:
//
//   core::CallValueScope installed(context.desktop_lease);   // on the job's thread
//   ... core::current_call_value() ...                       // the same value
//
// Holders only keep the value alive; nobody reads it.
#pragma once

#include <memory>

namespace kiv::core {

using CallValue = std::shared_ptr<const void>;

// The value installed on this thread, or none.
CallValue current_call_value();

// Installs `value` as this thread's call value for the scope's lifetime and
// puts the former one back afterwards.
class CallValueScope {
 public:
  explicit CallValueScope(CallValue value);
  ~CallValueScope();
  CallValueScope(const CallValueScope&) = delete;
  CallValueScope& operator=(const CallValueScope&) = delete;

 private:
  CallValue previous_;
};

}  // namespace kiv::core
