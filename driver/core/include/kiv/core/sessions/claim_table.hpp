// The session table as the claim decision reads it. The claim rules are the
// authorization side's (authz/session_claims.hpp); this adapter presents the
// session registry's entries to them:
//   live and ending entries as they are, with the holder's transport kind;
//   an ended record with a recorded owner as "released" by that owner, its
//   close kind being the reclaim byte (0 explicit, 1 expiry, 2 other);
//   an ended record of a label that was never claimed as "ended";
//   a cleanup is pending while the ended record still has hooks to run.
#pragma once

#include "kiv/core/authz/session_claims.hpp"
#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {

class SessionClaimTable : public SessionClaimRegistry {
 public:
  // count_calls: a registered claim counts one call in flight (not for
  // start_session, whose own call is not counted). idle_limit: the session's
  // own idle limit, stored with a registered claim when given.
  explicit SessionClaimTable(SessionRegistry& registry, bool count_calls = true,
                             std::optional<std::chrono::nanoseconds> idle_limit = std::nullopt)
      : registry_(registry), count_calls_(count_calls), idle_limit_(idle_limit) {}

  std::mutex& mutex() override { return registry_.mutex(); }
  std::optional<SessionClaimEntry> entry(std::string_view label) override;
  bool departed(std::string_view transport_session_id) override;
  bool run_cleanup(std::string_view label) override;
  void register_claim(const Claim& claim) override;
  void notify_takeover(std::string_view label, std::string_view transport_session_id) override;

 private:
  SessionRegistry& registry_;
  bool count_calls_;
  std::optional<std::chrono::nanoseconds> idle_limit_;
};

}  // namespace kiv::core
