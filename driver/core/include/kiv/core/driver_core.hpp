// The shared objects every call of one driver runtime works with: its tool
// registry and the stores and services the call pipeline consults. Built
// once when the runtime starts and kept for its life; calls reach it through
// their CallContext.
#pragma once

#include <cstdint>
#include <memory>

#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/consent.hpp"
#include "kiv/core/pipeline/fast_path.hpp"
#include "kiv/core/pipeline/input_lanes.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"
#include "kiv/core/pipeline/recording.hpp"
#include "kiv/core/pipeline/runtime_services.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_records.hpp"
#include "kiv/core/pipeline/tool_policy.hpp"
#include "kiv/core/pipeline/tool_registry.hpp"

namespace kiv::core {

struct DriverCore {
  ToolRegistry tools;
  std::shared_ptr<SessionRegistry> sessions = process_session_registry();
  // Absent: consent requests find no confirmation provider.
  std::shared_ptr<ConsentService> consent;
  std::shared_ptr<LaunchedProcessStore> launched = std::make_shared<LaunchedProcessStore>();
  std::shared_ptr<HistoryRecorder> history;
  std::shared_ptr<RecordingStore> recording;
  std::shared_ptr<CaptureRegistry> captures;
  // What tools keep for a session between calls; dropped at its teardown.
  std::shared_ptr<SessionRecordStore> session_records = std::make_shared<SessionRecordStore>();
  std::shared_ptr<SnapshotLookup> snapshots;
  std::shared_ptr<WindowOwnerLookup> window_owner;
  std::shared_ptr<DesktopCaptureScale> desktop_scale;
  std::shared_ptr<DesktopInputLane> desktop_lane = process_desktop_input_lane();
  std::shared_ptr<TextInputSlots> text_inputs = process_text_input_slots();
  std::shared_ptr<RevisionStore> revisions = std::make_shared<RevisionStore>();
  std::shared_ptr<ToolPolicies> policies = process_tool_policies();
  std::shared_ptr<ActionStreakTable> streaks = process_action_streaks();
  std::shared_ptr<const Clock> clock = system_clocks();
  // The driver's own process id (the self-target guard).
  std::int64_t own_pid = 0;
};

// A core with the process-wide defaults and this process's id.
std::unique_ptr<DriverCore> make_driver_core();

}  // namespace kiv::core
