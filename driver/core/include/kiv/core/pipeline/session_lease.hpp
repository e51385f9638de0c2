// What an admitted call holds on its session: the session stays open while
// the call runs, and a session whose end was asked for meanwhile closes when
// its last call finishes. The lease is released exactly once: by a refusal
// after admission, by the completion step, or when the call is dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {

// One call on the session ends: one fewer in flight; an ending session with
// none left closes. An unknown or ended session is left alone.
void finish_session_call(SessionRegistry& registry, std::string_view session_id);

class SessionCallLease {
 public:
  SessionCallLease() = default;
  SessionCallLease(std::shared_ptr<SessionRegistry> registry, std::string session_id);
  SessionCallLease(SessionCallLease&& other) noexcept;
  SessionCallLease& operator=(SessionCallLease&& other) noexcept;
  SessionCallLease(const SessionCallLease&) = delete;
  SessionCallLease& operator=(const SessionCallLease&) = delete;
  ~SessionCallLease();

  bool held() const { return registry_ != nullptr; }
  const std::string& session_id() const { return session_id_; }
  // Finishes the call on its session; later calls do nothing.
  void release();

 private:
  std::shared_ptr<SessionRegistry> registry_;
  std::string session_id_;
};

}  // namespace kiv::core
