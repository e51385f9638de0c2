// The steps after a tool's handler returned: session bookkeeping, lease
// release, the execution record, launched-process registration, the
// overlay's end event, lane release, namespace restoration, output checks,
// deprecation notes, history and recording, in that order.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "call_state.hpp"
#include "kiv/contract/output_contracts.hpp"
#include "kiv/core/pipeline/action_projection.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/process_identity.hpp"
#include "kiv/core/pipeline/scope_gate.hpp"
#include "kiv/core/pipeline/session_cleanup.hpp"
#include "kiv/core/pipeline/tool_list.hpp"

namespace kiv::core {

bool recording_decision(const ToolDescriptor& definition, std::string_view tool) {
  if (definition.read_only) return false;
  for (auto n : {"run_steps", "run_script", "end_session", "start_session", "stop_recording", "start_recording",
                 "replay_trajectory", "get_recording_state"})
    if (tool == n) return false;
  return true;
}

BeforeCapture take_before_capture(CallState& state) {
  if (!state.core->recording) return nullptr;
  BeforeCaptureRequest request;
  request.tool = state.name;
  request.redacted_args = &state.redacted_args;
  request.start_unix_ms = state.start_ms;
  request.session_id = state.keys.session_id;
  request.transport_session_id = state.keys.transport_session_id;
  request.capture_allowed = !state.existing_profile;
  if (request.capture_allowed && state.core->captures &&
      (state.name == "click" || state.name == "right_click" || state.name == "double_click"))
    request.capture_binding_code = check_capture_binding(*state.core->captures, state.args);
  return run_blocking_in_runtime([&] { return state.core->recording->capture_before_state(request); });
}

namespace {

ToolResult mismatch(const char* what, const char* code, const std::string& tool, const std::string& detail) {
  ToolResult r = error_result_from_string(std::string("internal ") + what + " mismatch for " + tool + ": " + detail +
                                          "; the tool may have executed. Verify state before retrying.");
  Json s = Json::object();
  s["code"] = code;
  s["execution_state"] = "unknown";
  s["tool"] = tool;
  s["detail"] = detail;
  r.set_structured(std::move(s));
  return r;
}

}  // namespace

Task<ToolResult> complete_call(CallState& state, ToolResult result) {
  DriverCore& core = *state.core;
  if (state.name == "end_session" && state.keys.session_id && core.desktop_scale)
    core.desktop_scale->forget_desktop_capture_scale(*state.keys.session_id);
  if (state.name == "get_desktop_state" && !result.error() && core.desktop_scale)
    core.desktop_scale->record_desktop_capture_scale(state.args, result.structured_json());

  state.lease.release();

  if (!result.execution) {
    if (const Json* s = result.structured_json()) {
      if (auto derived = derive_execution_record(state.name, state.consent_args, *s))
        result.execution = std::make_shared<const ExecutionRecord>(std::move(*derived));
    } else if (!result.error()) {
      Json empty = Json::object();
      if (auto derived = derive_execution_record(state.name, state.consent_args, empty))
        result.execution = std::make_shared<const ExecutionRecord>(std::move(*derived));
    }
  }

  if (state.name == "launch_app" && !result.error() && state.pre_launch_pids) {
    const Json* s = result.structured_json();
    if (s && s->is_object()) {
      auto pid = s->find("pid");
      if (pid != s->end() && pid->is_number_integer() &&
          (!pid->is_number_unsigned() || pid->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
        std::int64_t p = pid->get<std::int64_t>();
        const auto& before = *state.pre_launch_pids;
        if (p > 0 && std::find(before.begin(), before.end(), p) == before.end()) {
          auto fingerprint = co_await attested_process_fingerprint(core, p);
          if (fingerprint) core.launched->record_consent_approval(state.launch_key, std::move(*fingerprint));
        }
      }
    }
  }

  if (state.activity) publish_activity_end(*state.activity);
  state.lanes.release();
  restore_runtime_namespace(result, state.keys.runtime_prefix);

  std::string first_text;
  if (const ToolContent* t = result.first_text()) first_text = t->text;

  if (!result.error()) {
    bool replaced = false;
    if (contract::is_action_tool(state.name)) {
      if (auto failure = publish_action_result(result)) {
        auto execution = result.execution;
        result = mismatch("action outcome", "action_outcome_mismatch", state.name, *failure);
        result.execution = execution;
        replaced = true;
      }
    }
    if (!replaced) {
      if (const Json* s = result.structured_json()) {
        auto parsed = contract::parse_typed_output(state.name, *s);
        if (!parsed) {
          auto execution = result.execution;
          result = mismatch("typed output", "typed_output_mismatch", state.name, parsed.error());
          result.execution = execution;
        }
      }
    }
  }

  if (auto note = deprecation_note(state.name)) result.content.push_back(ToolContent::text_item(*note));

  if (core.history) {
    if (state.history_start)
      core.history->record_action_completed(state.history_start, result.execution.get(), result.error());
    if (!result.error() && (state.name == "start_session" || state.name == "end_session")) {
      std::optional<std::string> label;
      if (state.args.is_object())
        if (auto s = state.args.find("session"); s != state.args.end() && s->is_string()) label = s->get<std::string>();
      if (!label) label = state.keys.session_id;
      if (label) core.history->record_session_event(*label, state.name == "start_session");
    }
  }

  if (state.before && core.recording) {
    run_blocking_in_runtime([&] {
      core.recording->write_action_record(state.before, first_text, result.execution.get(), result.error());
    });
  }

  if (state.sent_name == "run_actions")
    result.content.push_back(ToolContent::text_item(
        "Note: `run_actions` is deprecated and will be removed in a future release; call `run_steps` instead."));
  co_return result;
}

}  // namespace kiv::core
