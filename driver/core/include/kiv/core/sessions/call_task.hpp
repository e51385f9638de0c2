// A tool call's body run as a task that carries the call's value.
//
// A call's coroutine moves between threads, so the value cannot stay on one
// thread: the body runs on an executor of its own that installs the value as
// the thread's call value (`current_call_value`) around each resumption of the
// body, on whichever thread it runs, and puts the former value back when the
// resumption is over. Blocking work hopped from the body takes the value
// along (`run_on_blocking_pool`), so an action context made there holds it.
#pragma once

#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/sessions/call_value.hpp"

namespace kiv::core {

// Runs `body` to its end as a task with `value` as its call value and gives
// back its result (its exception is rethrown; a cancellation of the caller
// reaches the body). The task only watches the value: the caller keeps it
// alive for the call's length, and work started from the body that outlives
// the call sees no value once the call and every other holder have let go.
// The caller resumes on its own executor, never inside a resumption of the
// body.
Task<ToolResult> run_with_call_value(CallValue value, Task<ToolResult> body);

}  // namespace kiv::core
