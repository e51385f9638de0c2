// The action scope of one pointer step: a 12 s budget from the moment the
// step is opened, shared with the blocking thread that sends the input, and
// cancelled (its sockets shut) when the step ends. A step whose time ran out
// reports the foreground_timeout sentence with the effective budget.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "kiv/platform/error.hpp"
#include "pointer/pointer_common.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::tools {

inline constexpr std::chrono::seconds kPointerStepBudget{12};

class ScopedStep {
 public:
  explicit ScopedStep(std::string label, std::chrono::steady_clock::duration budget = kPointerStepBudget)
      : label_(std::move(label)), context_(session::new_action_scope(budget)), budget_(budget) {}
  ~ScopedStep() { session::cancel_action_io(*context_); }
  ScopedStep(const ScopedStep&) = delete;
  ScopedStep& operator=(const ScopedStep&) = delete;

  const std::shared_ptr<session::ActionContext>& scope() const { return context_; }
  // The step's failure; once its time is up, the foreground_timeout sentence.
  Error translate(const Error& e) const {
    if (e.kind() == ErrorKind::foreground_timeout || context_->expired() || context_->cancelled()) {
      if (e.message().rfind("foreground_timeout", 0) == 0 && e.message().find(label_) != std::string::npos) return e;
      return Error(pointer::foreground_timeout_text(
                       label_, std::chrono::duration_cast<std::chrono::nanoseconds>(budget_)),
                   ErrorKind::foreground_timeout);
    }
    return e;
  }

 private:
  std::string label_;
  std::shared_ptr<session::ActionContext> context_;
  session::Clock::duration budget_{};
};

// Installs the step's scope on the blocking thread for the work's length.
class ScopeEntry {
 public:
  explicit ScopeEntry(std::shared_ptr<session::ActionContext> context)
      : previous_(session::enter_action_scope(std::move(context))) {}
  ~ScopeEntry() { session::exit_action_scope(std::move(previous_)); }
  ScopeEntry(const ScopeEntry&) = delete;
  ScopeEntry& operator=(const ScopeEntry&) = delete;

 private:
  std::shared_ptr<session::ActionContext> previous_;
};

}  // namespace kiv::platform::tools
