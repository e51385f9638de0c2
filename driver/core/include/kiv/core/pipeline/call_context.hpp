// What travels with a running call: its call scope (connection text, the
// caller's identity, the authorization context), whether it is a step of a
// batch, the recording context of its action and the desktop lease it holds.
//
// Every handler and nested call gets it explicitly; nothing of it lives in
// thread-local storage, because a call's coroutine moves between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/call_identity.hpp"

namespace kiv::core {

struct DriverCore;
class DesktopLaneLease;

struct CallScope {
  // The runtime id of the authorization context, 32 lower-case hex digits.
  std::string connection;
  CallIdentity identity;
  std::shared_ptr<AuthorizationContext> authorization;
};

struct CallContext {
  // The runtime whose tools the call may reach.
  DriverCore* core = nullptr;
  // Absent for code that runs outside any call.
  std::shared_ptr<const CallScope> scope;
  // Set by run_steps and run_script around the calls of their steps.
  std::optional<bool> batch_step;
  // The recording context of this action (absent when it is not recorded).
  std::shared_ptr<void> recording;
  // The desktop lane the call holds, kept until the call is dropped.
  std::shared_ptr<DesktopLaneLease> desktop_lease;
};

// The connection text of the running call, else the calling thread's
// fallback, else none.
std::optional<std::string> current_call_connection(const CallContext* context);
// The thread's fallback connection text (for work outside any call).
void set_thread_call_connection(std::optional<std::string> connection);

}  // namespace kiv::core
