// A wheel step raced against its time limit. The work runs on a thread of
// its own inside the step's action scope; when the limit passes first, the
// scope's registered sockets are shut and the caller gets the
// foreground_timeout failure at once, without waiting for the work, which
// runs on to its end and whose outcome is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "session/action_scope.hpp"
#include "tools/pointer_scope.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {

// `work` takes the step's action context and returns Result<T>. None when
// the blocking task itself failed (its text goes to `failure`). Not a
// coroutine, so `work` is never copied into a frame.
template <class T, class F>
Task<std::optional<Result<T>>> raced_wheel_step(const ScopedStep& step, std::string label,
                                                std::chrono::milliseconds limit, F work, std::string* failure) {
  std::function<Result<T>(const std::shared_ptr<session::ActionContext>&)> body = std::move(work);
  auto job = [scope = step.scope(), label = std::move(label), limit, body]() -> Result<T> {
    // Entered here, the step's scope is the one the racing thread shares.
    ScopeEntry entered(scope);
    return session::run_action_step<T>(label, limit, body);
  };
  return run_blocking<Result<T>>(std::move(job), failure);
}

}  // namespace kiv::platform::tools
