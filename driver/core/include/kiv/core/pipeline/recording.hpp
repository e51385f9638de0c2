// What the pipeline needs of recording and history: the computer-history
// recorder and the per-action recording store. Both belong to the recording
// subsystem; a runtime may have neither.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"

namespace kiv::core {

struct ExecutionRecord;

// The start record of one action in the history; opaque to the pipeline.
using HistoryStart = std::shared_ptr<void>;

class HistoryRecorder {
 public:
  virtual ~HistoryRecorder() = default;
  // None when history is off for the session.
  virtual HistoryStart record_action_started(std::string_view tool, const Json& args,
                                             const std::optional<std::string>& session_label) = 0;
  virtual void record_action_completed(const HistoryStart& start, const ExecutionRecord* execution, bool is_error) = 0;
  virtual void record_session_event(const std::string& session_label, bool started) = 0;
};

// What the dispatcher hands the recording store before a recorded action.
struct BeforeCaptureRequest {
  std::string tool;
  // The call's arguments with sensitive values masked: what the recording
  // keeps of them.
  Json const* redacted_args = nullptr;
  std::uint64_t start_unix_ms = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> transport_session_id;
  bool capture_allowed = true;
  std::optional<std::string> capture_binding_code;
};

// The before-state of one recorded action; opaque to the pipeline. It is
// also the recording context the tool's call runs with.
using BeforeCapture = std::shared_ptr<void>;

class RecordingStore {
 public:
  virtual ~RecordingStore() = default;
  virtual BeforeCapture capture_before_state(const BeforeCaptureRequest& request) = 0;
  virtual void write_action_record(const BeforeCapture& before, std::string_view first_text,
                                   const ExecutionRecord* execution, bool is_error) = 0;
  // The active recording's output directory.
  virtual std::optional<std::string> current_recording_dir() = 0;
  // Whether the recording session registry holds a live entry for the label.
  virtual bool session_is_registered(std::string_view label) = 0;
};

// click, drag, scroll, hotkey, type_text, press_key and move_cursor.
bool is_input_action_tool(std::string_view tool);

}  // namespace kiv::core
