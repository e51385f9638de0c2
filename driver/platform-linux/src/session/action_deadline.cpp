#include "session/action_deadline.hpp"

namespace kiv::platform::session {

namespace {
thread_local std::shared_ptr<ActionContext> tl_action;
}  // namespace

ActionScope::ActionScope(Clock::duration budget)
    : context_(std::make_shared<ActionContext>(ActionContext{Clock::now() + budget})), previous_(tl_action) {
  tl_action = context_;
}

ActionScope::~ActionScope() { tl_action = previous_; }

Clock::time_point action_deadline_after(Clock::duration budget) {
  auto candidate = Clock::now() + budget;
  if (!tl_action) return candidate;
  return tl_action->deadline < candidate ? tl_action->deadline : candidate;
}

}  // namespace kiv::platform::session
