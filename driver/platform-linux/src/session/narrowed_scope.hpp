// A step of an action that must end sooner than the action itself (the
// browser consent click inside a longer call): it runs on a context with its
// own, earlier deadline that still follows the outer action's cancel, so a
// cancelled caller stops the step too. The deadline is only ever narrowed:
// an outer action that ends first is carried as it is.
#pragma once

#include <memory>
#include <thread>

#include "session/action_scope.hpp"

namespace kiv::platform::session {

class NarrowedContext {
 public:
  // `outer` may be null: then the context is a new one ending at `deadline`.
  NarrowedContext(std::shared_ptr<ActionContext> outer, Clock::time_point deadline);
  // Cancels a context made here (closing what the step registered) and
  // stops following the outer one; the outer context is left as it is.
  ~NarrowedContext();
  NarrowedContext(const NarrowedContext&) = delete;
  NarrowedContext& operator=(const NarrowedContext&) = delete;

  const std::shared_ptr<ActionContext>& context() const { return context_; }

 private:
  std::shared_ptr<ActionContext> context_;
  bool owned_ = false;
  // The link to the outer context: one end of a socket pair registered with
  // it (its cancel shuts the pair down) and a wake descriptor for the end.
  int link_fd_ = -1;
  int peer_fd_ = -1;
  int stop_fd_ = -1;
  std::thread watcher_;
};

}  // namespace kiv::platform::session
