// The deadline of the input action a thread is carrying out. Every bounded
// wait of the desktop-session queries (compositor IPC, the desktop-shell
// helper) takes its deadline from `action_deadline_after`, which never lies
// later than the current action's deadline. It is independent of the
// accessibility operation deadline.
#pragma once

#include <chrono>
#include <memory>

namespace kiv::platform::session {

using Clock = std::chrono::steady_clock;

struct ActionContext {
  Clock::time_point deadline;
};

// Installs an action on this thread for the scope's lifetime.
class ActionScope {
 public:
  explicit ActionScope(Clock::duration budget);
  ~ActionScope();
  ActionScope(const ActionScope&) = delete;
  ActionScope& operator=(const ActionScope&) = delete;
  const std::shared_ptr<ActionContext>& context() const { return context_; }

 private:
  std::shared_ptr<ActionContext> context_;
  std::shared_ptr<ActionContext> previous_;
};

// now + budget, but not later than the current action's deadline.
Clock::time_point action_deadline_after(Clock::duration budget);

}  // namespace kiv::platform::session
