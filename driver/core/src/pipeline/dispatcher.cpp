#include "kiv/core/pipeline/dispatcher.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "call_state.hpp"
#include "gate/capability_stages.hpp"
#include "kiv/core/pipeline/action_target_check.hpp"
#include "kiv/core/pipeline/argument_normalization.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/authorization_inputs.hpp"
#include "kiv/core/authz/capability_classes.hpp"
#include "kiv/core/pipeline/call_readers.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/policy_decisions.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/pipeline/scope_gate.hpp"
#include "kiv/core/pipeline/session_lease.hpp"
#include "kiv/core/sessions/call_task.hpp"

namespace kiv::core {

namespace {

// A refusal after the identity step: public session names restored.
ToolResult restored(ToolResult result, const CallState& state) {
  restore_runtime_namespace(result, state.keys.runtime_prefix);
  return result;
}

std::optional<std::int64_t> positive_pid(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("pid");
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  auto v = it->get<std::int64_t>();
  return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

ToolResult admission_refusal(const SessionNotAdmitted& refused, const CallState& state) {
  switch (refused.reason) {
    case AdmissionRefusal::owned_by_other_transport: {
      // The caller only ever sees its own public label, never the
      // runtime-qualified registry key.
      std::optional<std::string> label;
      if (state.keys.session_id) label = std::string(strip_runtime_name_prefix(*state.keys.session_id));
      return restored(check_session_transport_owner(label, refused.owner_kind), state);
    }
    case AdmissionRefusal::ended: return refused_result("session_ended", "session has ended");
    case AdmissionRefusal::cleanup_incomplete:
      return refused_result("session_ended", "session cleanup is incomplete; retry the call");
    case AdmissionRefusal::ending: return refused_result("session_ended", "session is ending");
    case AdmissionRefusal::unavailable: break;
  }
  return refused_result("session_unavailable", "session is not available to this transport");
}

// The pids list_apps reports, or none when they cannot be had.
Task<std::optional<std::vector<std::int64_t>>> running_pids(CallState& state) {
  DriverTool* list_apps = state.core->tools.find("list_apps");
  if (list_apps == nullptr) co_return std::nullopt;
  Json empty = Json::object();
  auto listed = co_await list_apps->call(empty, state.context);
  const Json* s = listed.structured_json();
  if (listed.error() || s == nullptr || !s->is_object()) co_return std::nullopt;
  auto apps = s->find("apps");
  if (apps == s->end() || !apps->is_array()) co_return std::nullopt;
  std::vector<std::int64_t> pids;
  for (const auto& app : *apps)
    if (auto pid = positive_pid(app)) pids.push_back(*pid);
  co_return pids;
}

Task<ToolResult> run_admitted(CallState& state);

}  // namespace

Task<ToolResult> dispatch_tool_call(DispatchRequest request) {
  CallState state;
  state.core = request.core;
  DriverCore& core = *state.core;
  state.sent_name = std::move(request.name);
  state.args = std::move(request.args.get());
  state.authorization = std::move(request.authorization);
  state.identity = std::move(request.identity);
  state.context = std::move(request.context);
  state.context.core = state.core;
  const AuthorizationContext& auth = *state.authorization;

  // 1. Internal arguments come only from the pipeline.
  strip_internal_arguments(state.args);
  // 2. Revoke-all.
  if (core.sessions->runtime_is_revoked(runtime_hex(auth.runtime_id)))
    co_return refused_result("authorization_suspended", "authorization for this Kiv runtime has been suspended by revoke-all");
  // 3. The session's authorization may have run out.
  if (auth.lease)
    if (auto refusal = authorization_context_refusal(auth.lease->session_authorization_deadline()))
      co_return std::move(*refusal);
  // 4. Deprecated names.
  state.name = state.sent_name;
  if (state.name == "run_actions") {
    state.name = "run_steps";
  } else if (state.name == "type_text_chars") {
    state.name = "type_text";
    std::fputs("[kiv-driver-rs] deprecated tool name 'type_text_chars' \xE2\x80\x94 use 'type_text' instead.\n", stderr);
  }
  // 5. The tool.
  state.tool = core.tools.find(state.name);
  if (state.tool == nullptr) co_return error_result_from_string("Unknown tool: " + state.name);
  const ToolDescriptor& definition = state.tool->definition();
  // 6. Arguments are an object.
  if (!state.args.is_object())
    co_return invalid_arguments_error(state.name, state.name + ": invalid arguments: expected a JSON object",
                                      "arguments must be a JSON object");
  // 7. Argument preparation.
  coerce_string_arguments(definition.input_schema.get(), state.args);
  normalize_delivery_mode(definition, state.args);
  if (auto error = normalize_tool_arguments(state.name, state.args))
    co_return invalid_arguments_error(state.name, state.name + ": " + *error, *error);
  // 8. Unknown arguments, acted on at step 19.
  auto unknown = unknown_arguments_message(state.name, definition, state.args);
  // 9. The per-call target.
  if (auto refusal = apply_action_target(state.name, state.args)) co_return std::move(*refusal);
  if (auto refusal = desktop_background_refusal(state.name, state.args)) co_return std::move(*refusal);
  // 10. Policy.
  PolicyInputs inputs{core.policies.get(), core.clock.get(), core.own_pid};
  if (auto decision = evaluate_tool_policies(state.name, state.args, auth, inputs); !decision)
    co_return permission_denied_result(format_policy_error(decision.error()));
  // 11. Identity.
  state.consent_args = state.args;
  state.keys = resolve_call_session_keys(state.identity, state.name, state.consent_args, auth);
  write_identity_arguments(state.args, state.keys, auth, state.identity);
  update_marked_cursor_sessions(state.identity.cursor_marking, state.args);
  state.session_key = state.keys.session_id       ? *state.keys.session_id
                      : state.keys.transport_session_id ? *state.keys.transport_session_id
                                                        : std::string();
  state.launch_key = launched_process_key(state.keys);
  // 12. Session transport availability.
  if (state.name != "start_session" && state.name != "end_session" && state.keys.session_id && core.recording &&
      core.recording->session_is_registered(*state.keys.session_id)) {
    const std::string& label = *state.keys.session_id;
    const std::string& transport = state.keys.transport_session_id ? *state.keys.transport_session_id : label;
    auto status = session_transport_status(*core.sessions, label, transport);
    if (status == kClaimNotAvailable)
      co_return restored(refused_result("session_unavailable", "session is not available to this transport"), state);
    if (status != kClaimAllowed) co_return restored(session_ended_refusal(label), state);
  }
  // 13. The session's capture scope.
  if (auto gate = scope_gate(state.name, state.args)) {
    std::string session;
    if (auto s = state.args.find("session"); s != state.args.end() && s->is_string()) session = s->get<std::string>();
    ToolResult r = error_result_from_str(gate->message);
    r.set_structured(capture_scope_status(*gate, session));
    co_return restored(std::move(r), state);
  }
  // 14. Capability classes.
  for (const AdapterDescriptor* adapter : classify_capabilities(state.name, state.consent_args))
    state.classes.push_back(adapter->id);
  // 15 to 17. Capability stages before admission.
  if (auto refusal = co_await run_pre_admission_stages(state)) co_return std::move(*refusal);
  // 18. Configuration keys set_config may not change.
  if (auto refusal = check_config_key_rules(state.name, state.args)) co_return std::move(*refusal);
  // 19. Unknown arguments.
  if (unknown) co_return refused_result("invalid_arguments", state.name + ": unknown " + *unknown);
  // 20. ui_tree_revision.
  if (tool_takes_ui_tree_revision(state.name)) {
    auto revision = read_ui_tree_revision_arg(state.name, state.args);
    if (auto* error = std::get_if<ToolResult>(&revision)) co_return std::move(*error);
    if (auto* value = std::get_if<std::uint64_t>(&revision)) {
      state.ui_tree_revision = *value;
      swap_remove(state.args, "ui_tree_revision");
    }
  }
  // 21. Session admission and lease.
  if (tool_requires_session(state.name) && state.name != "start_session") {
    if (!state.keys.session_id)
      co_return refused_result("session_unavailable", "an admitted session-requiring call has no lifecycle identity");
    EnsureSessionRequest admission;
    admission.label = *state.keys.session_id;
    admission.transport_session_id = state.keys.transport_session_id;
    admission.session_id = *state.keys.session_id;
    // The kind is the calling connection's: its transport session id carries
    // the marker, the session label does not.
    admission.transport_kind = transport_kind_of_session_id(
        state.keys.transport_session_id ? *state.keys.transport_session_id : *state.keys.session_id);
    if (auth.reports_idle_ttl) admission.idle_ttl = auth.idle_ttl;
    admission.public_label = state.keys.public_session_label;
    if (auth.lease && auth.lease->session_authorization_deadline() == LeaseState::active)
      admission.authorization_instant = auth.lease->deadline();
    auto outcome = core.sessions->ensure_session(admission);
    if (auto* refused = std::get_if<SessionNotAdmitted>(&outcome)) co_return admission_refusal(*refused, state);
    state.lease = SessionCallLease(core.sessions, std::get<SessionAdmitted>(outcome).session_id);
  }
  auto result = co_await run_admitted(state);
  co_return result;
}

namespace {

// From the consent gates to completion; every return releases the lease
// (the lease and the lanes are also released if the call is dropped).
Task<ToolResult> run_admitted(CallState& state) {
  DriverCore& core = *state.core;
  const AuthorizationContext& auth = *state.authorization;
  // 22. Consent.
  if (auto refusal = co_await run_capability_stages(state)) {
    state.lease.release();
    co_return std::move(*refusal);
  }
  // 23. A session whose end was asked for takes no new work.
  if (state.lease.held() && state.keys.session_id &&
      core.sessions->session_label_state(*state.keys.session_id) == SessionLabelState::ending) {
    state.lease.release();
    co_return refused_result("session_ended", "session is ending");
  }
  // 24. One text input per process.
  if (state.name == "type_text")
    if (auto pid = positive_pid(state.args)) {
      auto refusal = co_await acquire_input_lane(LaneRequest{LaneRequest::Kind::pid, *pid}, state.lanes,
                                                 core.desktop_lane, core.text_inputs);
      if (refusal) {
        state.lease.release();
        co_return restored(std::move(*refusal), state);
      }
    }
  // 25. The session's authorization is used now.
  if (auth.lease)
    if (auto lapsed = auth.lease->touch_session_authorization()) {
      state.lease.release();
      if (auto refusal = authorization_context_refusal(*lapsed)) co_return std::move(*refusal);
      co_return permission_denied_result("authorization context is not active");
    }
  // 26. The processes running before a launch.
  if (state.name == "launch_app") state.pre_launch_pids = co_await running_pids(state);
  // 27. The action starts.
  state.start_ms = unix_millis(*core.clock);
  state.activity = build_activity_event(state.name, state.args);
  if (core.history) {
    std::optional<std::string> label = state.keys.session_id;
    state.history_start = core.history->record_action_started(state.name, state.consent_args, label);
  }
  state.recorded = recording_decision(state.tool->definition(), state.name);
  if (state.name == "browser_prepare" && state.args.is_object()) {
    auto kind = Json::json_pointer("/strategy/kind");
    state.existing_profile = state.args.contains(kind) && state.args.at(kind) == "existing_profile";
  }
  // 28. The desktop lane. A refusal here is returned as it is: the action
  // never ran, so it gets no history end, overlay end or recording.
  if (select_dispatch_route(state.name, state.args, state.tool->background_safe(state.args))) {
    auto busy = co_await acquire_input_lane(LaneRequest{}, state.lanes, core.desktop_lane, core.text_inputs);
    if (busy) {
      state.lease.release();
      co_return restored(std::move(*busy), state);
    }
  }
  // 29. The tree revision the action was planned from. A stale one takes the
  // handler's place; the action is recorded like any other.
  std::optional<ToolResult> stale;
  if (state.ui_tree_revision)
    stale = check_ui_tree_revision(state.name, *state.ui_tree_revision, state.args, *core.revisions);
  if (state.recorded) state.before = take_before_capture(state);
  if (stale) {
    auto finished = co_await complete_call(state, std::move(*stale));
    co_return finished;
  }
  // 30. Pixels of a scaled desktop screenshot.
  if (core.desktop_scale) core.desktop_scale->scale_desktop_capture_coordinates(state.args);
  // 31. Security prompts in unrestricted mode.
  if (state.has_class("os_security_prompt") && auth.mode == PermissionMode::unrestricted && state.args.is_object())
    set_member(state.args, "_security_prompt_input_allowed", true);
  // 32. The run.
  CallContext context = state.context;
  context.recording = state.recorded ? state.before : nullptr;
  context.desktop_lease = state.lanes.desktop();
  // A call that holds the desktop lane runs its body as a task carrying the
  // lease as its call value: blocking work of the body takes it along, and
  // an action context made there keeps the lane's permit until its last
  // holder goes, also after the call itself has timed out and returned.
  auto body = state.tool->call(state.args, context);
  ToolResult handled;
  if (context.desktop_lease) {
    auto carried = run_with_call_value(context.desktop_lease, std::move(body));
    handled = co_await std::move(carried);
  } else {
    handled = co_await std::move(body);
  }
  // 33. Completion.
  auto finished = co_await complete_call(state, std::move(handled));
  co_return finished;
}

}  // namespace

}  // namespace kiv::core
