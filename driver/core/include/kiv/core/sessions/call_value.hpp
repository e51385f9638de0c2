// The value a running tool call keeps for itself (for an input call, its
// desktop lane lease), as seen by the code that runs for that call.
//
// The value lives in a thread slot, installed only while code of the call
// runs there: around each resumption of the call's body (the body is a task
// that carries the value, `run_with_call_value`), and on the blocking pool's
// thread for the length of blocking work hopped from the body
// (`run_on_blocking_pool`):
//
//   core::CallValueScope installed(value);   // for one resumption or job
//   ... core::current_call_value() ...       // the same value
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
