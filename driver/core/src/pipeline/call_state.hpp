// The state one dispatched call keeps across its suspension points, shared
// by the dispatcher's steps (admission, consent gates, completion).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/consent.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/input_lanes.hpp"
#include "kiv/core/pipeline/overlay_activity.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"
#include "kiv/core/pipeline/recording.hpp"
#include "kiv/core/pipeline/session_lease.hpp"

namespace kiv::core {

struct CallState {
  DriverCore* core = nullptr;
  DriverTool* tool = nullptr;
  std::string sent_name;
  std::string name;  // after the deprecated-name mapping
  Json args;         // working arguments
  Json consent_args; // the copy taken after policy, without internal keys
  std::shared_ptr<AuthorizationContext> authorization;
  CallIdentity identity;
  CallContext context;
  CallSessionKeys keys;
  std::string session_key;
  // Where the processes this call launches are recorded: the session label,
  // or for an unnamed session the runtime's namespace, NUL, "anonymous-launch".
  std::string launch_key;
  std::vector<std::string_view> classes;
  std::optional<ProcessFingerprint> fingerprint;
  bool launched_here = false;
  SessionCallLease lease;
  std::optional<std::uint64_t> ui_tree_revision;
  std::optional<std::vector<std::int64_t>> pre_launch_pids;
  std::uint64_t start_ms = 0;
  std::optional<ActivityRecord> activity;
  HistoryStart history_start;
  bool recorded = false;
  bool existing_profile = false;
  BeforeCapture before;
  Json redacted_args;
  InputLaneHold lanes;

  bool has_class(std::string_view c) const {
    for (auto x : classes)
      if (x == c) return true;
    return false;
  }
  ConsentCaller caller() const {
    return ConsentCaller{name, &keys, session_key, authorization.get(), tool};
  }
};

// Whether the call is recorded, decided from the tool's definition and name.
bool recording_decision(const ToolDescriptor& definition, std::string_view tool);
// Takes the recording's before-capture of the action.
BeforeCapture take_before_capture(CallState& state);
// The steps after the handler returned, in their order.
Task<ToolResult> complete_call(CallState& state, ToolResult result);

}  // namespace kiv::core
