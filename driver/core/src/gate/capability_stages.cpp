#include "gate/capability_stages.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/authz/capability_classes.hpp"
#include "kiv/core/authz/consent_flow.hpp"
#include "kiv/core/authz/file_transfer_scope.hpp"
#include "kiv/core/pipeline/process_identity.hpp"
#include "kiv/core/pipeline/refusal.hpp"

namespace kiv::core {

namespace {

// ---- argument readers ------------------------------------------------------

const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

const std::string* text_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> int_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

// A non-negative JSON integer.
std::optional<std::uint64_t> window_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool is_true(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// ---- outcomes ----------------------------------------------------------------

// A failure the stage detected itself, reported like a failed confirmation
// provider: authorization_host_failed, "confirmation provider failed: {}".
ToolResult host_failed(std::string text) {
  return authorization_refusal(AuthorizationOutcome{AuthorizationOutcome::Kind::host_failed, std::move(text), {}});
}

// The tool could not name the resource.
ToolResult identity_failed(const ResourceScopeError& error) {
  return refused_result(error.code ? *error.code : std::string("protected_resource_scope_invalid"), error.message);
}

// `ask` is a named local of the caller (temporaries passed into a coroutine
// inside co_await are destroyed twice by g++ 12).
Task<std::optional<ToolResult>> ask_consent(CallState& state, const ConsentDescriptor& ask) {
  auto caller = state.caller();
  auto outcome = co_await request_consent(state.core->consent.get(), ask, caller);
  if (auto* refused = std::get_if<AuthorizationOutcome>(&outcome)) co_return authorization_refusal(*refused);
  co_return std::nullopt;
}

bool has_manifest(const CallState& state) { return state.authorization->manifest != nullptr; }

// With a manifest, a scope naming a pid carries that process's identity, so
// that the manifest can be checked against the exact process.
Task<void> attach_identity_for_manifest(CallState& state, Json& scope) {
  if (!has_manifest(state)) co_return;
  auto pid = int_arg(scope, "pid");
  if (!pid) co_return;
  co_await complete_process_target(*state.core, scope, *pid, state.context);
}

// ---- stages ------------------------------------------------------------------

// The caller's arguments with the call's identity written in (the
// runtime-qualified session): what the tool body sees, and so what its scope
// hooks must see too; the raw arguments name only the public label.
static Json identity_arguments(const CallState& state) {
  Json args = state.consent_args;
  write_identity_arguments(args, state.keys, *state.authorization, state.identity);
  return args;
}

Task<std::optional<ToolResult>> observation_stage(CallState& state) {
  const bool history = state.has_class("computer_history");
  if (!history && !state.has_class("private_observation")) co_return std::nullopt;
  const bool manifest = has_manifest(state);
  const PermissionMode mode = state.authorization->mode;
  const Json args = identity_arguments(state);
  const std::string_view observation = "private_observation";

  bool needed = true;
  if (!history) {
    if (state.launched_here) {
      needed = manifest;
    } else {
      bool covered = co_await state.tool->covers_capability(observation, args);
      needed = !covered || manifest;
    }
  }
  if (!needed) co_return std::nullopt;
  if (mode == PermissionMode::unrestricted && !manifest) co_return std::nullopt;

  const std::string* target_id = text_arg(args, "target_id");
  const std::string* tab_id = text_arg(args, "tab_id");
  if (!history && mode == PermissionMode::standard && !manifest) {
    if (!target_id) co_return std::nullopt;
    auto answer = co_await state.tool->protected_resource_identity(observation, args);
    if (answer.error) co_return identity_failed(*answer.error);
    if (!answer.identity) co_return host_failed("browser observation did not attest a live top-level origin");
    co_return std::nullopt;
  }

  Json scope;
  std::string sentence;
  if (auto prompt = computer_history_consent_prompt(state.name)) {
    scope = prompt->first;
    sentence = std::string(prompt->second);
  } else {
    auto answer = co_await state.tool->protected_resource_identity(observation, args);
    if (answer.error) co_return identity_failed(*answer.error);
    if (answer.identity) {
      scope = answer.identity->get();
      const std::string target = target_id ? *target_id : std::string("unknown");
      sentence = tab_id ? "Allow Kiv to observe browser target " + target + ", tab " + *tab_id
                        : "Allow Kiv to observe browser target " + target;
    } else if (target_id) {
      co_return host_failed("browser observation did not attest a live top-level origin");
    } else if (auto window = window_arg(args, "window_id")) {
      auto pid = int_arg(args, "pid");
      scope = Json::object();
      scope["kind"] = "window";
      scope["pid"] = pid ? Json(*pid) : Json(nullptr);
      scope["window_id"] = *window;
      sentence = pid ? "Allow Kiv to observe window " + std::to_string(*window) + " of process " + std::to_string(*pid)
                     : "Allow Kiv to observe window " + std::to_string(*window);
    } else if (auto pid = int_arg(args, "pid")) {
      scope = Json::object();
      scope["kind"] = "application";
      scope["pid"] = *pid;
      sentence = "Allow Kiv to observe process " + std::to_string(*pid);
    } else if (state.name == "start_recording" && !is_true(args, "record_video")) {
      scope = Json::object();
      scope["kind"] = "session_trajectory_recording";
      scope["record_video"] = false;
      sentence = "Allow Kiv to record separately authorized actions in this session";
    } else {
      auto display = co_await display_identity(state);
      if (!display) co_return host_failed(display.error());
      scope = std::move(*display);
      sentence = "Allow Kiv to observe the current desktop";
    }
  }
  co_await attach_identity_for_manifest(state, scope);
  const ConsentDescriptor ask{history ? "computer_history" : "private_observation",
                              std::move(scope),
                              sentence + " using " + state.name,
                              1800,
                              28800,
                              2};
  auto refusal = co_await ask_consent(state, ask);
  co_return refusal;
}

Task<std::optional<ToolResult>> clipboard_stage(CallState& state) {
  if (!state.has_class("clipboard")) co_return std::nullopt;
  if (state.authorization->mode != PermissionMode::bounded && !has_manifest(state)) co_return std::nullopt;
  const Json& args = state.consent_args;
  Json scope = Json::object();
  scope["kind"] = "system_clipboard";
  std::string sentence;
  if (state.name == "clipboard_read") {
    scope["operation"] = "read";
    scope["content_kind"] = is_true(args, "include_text") ? "text_and_types" : "types";
    sentence = "Allow Kiv to read the current system clipboard";
  } else {
    scope["operation"] = "write";
    scope["content_kind"] = text_arg(args, "text") ? "text" : text_arg(args, "image_path") ? "image" : "file_url";
    sentence = "Allow Kiv to replace the current system clipboard";
  }
  const ConsentDescriptor ask{"clipboard", std::move(scope), sentence + " using " + state.name, 1800, 28800, 2};
  auto refusal = co_await ask_consent(state, ask);
  co_return refusal;
}

Task<std::optional<ToolResult>> file_transfer_stage(CallState& state) {
  if (!state.has_class("file_transfer_and_output")) co_return std::nullopt;
  auto caller = state.caller();
  RecordingStore* recording = state.core->recording.get();
  RecordingDirSource recording_dir = [recording]() -> std::optional<std::string> {
    return recording ? recording->current_recording_dir() : std::nullopt;
  };
  auto refusal =
      co_await authorize_file_transfer_scope(state.name, state.consent_args, recording_dir, state.core->consent.get(), caller);
  if (refusal) co_return refusal;
  // The call runs on exactly the paths that were approved.
  state.args = identity_arguments(state);
  co_return std::nullopt;
}

// Every call: the copy of its arguments the recording keeps.
void redaction_stage(CallState& state) { state.redacted_args = redact_call_arguments(state.name, state.consent_args); }

Task<std::optional<ToolResult>> desktop_input_stage(CallState& state) {
  if (!state.has_class("desktop_input")) co_return std::nullopt;
  const bool manifest = has_manifest(state);
  if (!((!state.launched_here || manifest) && (state.authorization->mode == PermissionMode::bounded || manifest)))
    co_return std::nullopt;
  const Json& args = state.consent_args;
  std::string mode = "background";
  if (state.name == "bring_to_front")
    mode = "foreground";
  else if (const std::string* m = text_arg(args, "delivery_mode"))
    mode = *m;

  Json scope;
  std::string sentence;
  if (auto window = window_arg(args, "window_id")) {
    auto pid = int_arg(args, "pid");
    scope = Json::object();
    scope["kind"] = "window_input";
    scope["pid"] = pid ? Json(*pid) : Json(nullptr);
    scope["window_id"] = *window;
    scope["delivery_mode_ceiling"] = mode;
    sentence = pid ? "Allow Kiv to control window " + std::to_string(*window) + " of process " + std::to_string(*pid) +
                         " in " + mode + " mode"
                   : "Allow Kiv to control window " + std::to_string(*window) + " in " + mode + " mode";
  } else if (auto pid = int_arg(args, "pid")) {
    scope = Json::object();
    scope["kind"] = "application_input";
    scope["pid"] = *pid;
    scope["delivery_mode_ceiling"] = mode;
    sentence = "Allow Kiv to control process " + std::to_string(*pid) + " in " + mode + " mode";
  } else {
    auto display = co_await display_identity(state);
    if (!display) co_return host_failed(display.error());
    scope = Json::object();
    scope["kind"] = "display_input";
    for (const char* key : {"width", "height", "scale_factor"}) scope[key] = (*display)[key];
    scope["delivery_mode_ceiling"] = mode;
    sentence = "Allow Kiv to control the current desktop in " + mode + " mode";
  }
  co_await attach_identity_for_manifest(state, scope);
  const ConsentDescriptor ask{"desktop_input", std::move(scope), sentence + " using " + state.name, 1800, 28800, 1};
  auto refusal = co_await ask_consent(state, ask);
  co_return refusal;
}

// Consent bound to the identity the tool attests, then its re-proof, with
// the class's lifetimes, sentence and risk. The approved identity (null when
// none was asked for) or the refusal.
Task<Expected<Json, ToolResult>> approve_exact_identity(CallState& state, std::string_view capability) {
  const ExactIdentityConsent params = *exact_identity_consent_of(capability);
  const ConsentCaller caller = state.caller();
  ConsentService* service = state.core->consent.get();
  const Json args = identity_arguments(state);
  auto approved = co_await obtain_exact_identity_consent(params, service, *state.core->launched, state.launch_key,
                                                         *state.tool, args, caller);
  if (auto* refusal = std::get_if<ToolResult>(&approved)) co_return unexpected(std::move(*refusal));
  Json identity = std::get<AnyJson>(approved).get();
  auto stale = co_await check_scope_staleness(service, *state.tool, capability, args, caller, identity);
  if (stale) co_return unexpected(std::move(*stale));
  co_return identity;
}

Task<std::optional<ToolResult>> browser_stage(CallState& state, std::string_view capability) {
  if (!state.has_class(capability)) co_return std::nullopt;
  const Json args = identity_arguments(state);
  bool covered = co_await state.tool->covers_capability(capability, args);
  if (covered && !has_manifest(state)) co_return std::nullopt;
  auto approved = co_await approve_exact_identity(state, capability);
  if (!approved) co_return std::move(approved).error();
  co_return std::nullopt;
}

Task<std::optional<ToolResult>> process_control_stage(CallState& state) {
  const std::string_view capability = "process_control";
  if (!state.has_class(capability)) co_return std::nullopt;
  if (state.launched_here && !has_manifest(state)) co_return std::nullopt;
  auto approved = co_await approve_exact_identity(state, capability);
  if (!approved) co_return std::move(approved).error();
  if (state.authorization->mode != PermissionMode::unrestricted && state.args.is_object()) {
    const Json* fingerprint = member(*approved, "fingerprint");
    set_member(state.args, "_protected_process_fingerprint", fingerprint ? *fingerprint : Json(nullptr));
  }
  co_return std::nullopt;
}

Task<std::optional<ToolResult>> driver_configuration_stage(CallState& state) {
  if (!state.has_class("driver_configuration")) co_return std::nullopt;
  if (state.authorization->mode == PermissionMode::unrestricted && !has_manifest(state)) co_return std::nullopt;
  const Json& schema = state.tool->definition().input_schema.get();
  const Json* properties = member(schema, "properties");
  if (!properties || !properties->is_object())
    co_return refused_result("protected_resource_scope_invalid", "set_config has no reviewable input schema");
  const Json& args = state.consent_args;
  if (!args.is_object())
    co_return refused_result("protected_resource_scope_invalid", "set_config arguments must be an object");
  Json changes = Json::object();
  std::string fields;
  for (const auto& [key, value] : args.items()) {
    if (key == "session" || (!key.empty() && key[0] == '_')) continue;
    if (!properties->contains(key))
      co_return refused_result("protected_resource_scope_invalid",
                               "set_config field '" + key + "' is not present in the concrete tool schema");
    changes[key] = value;
    fields += (fields.empty() ? "" : ", ") + key;
  }
  if (changes.empty())
    co_return refused_result("protected_resource_scope_invalid",
                             "set_config did not contain a reviewed configuration field");
  Json scope = Json::object();
  scope["kind"] = "driver_configuration";
  scope["exact_changes"] = std::move(changes);
  const ConsentDescriptor ask{"driver_configuration",
                              std::move(scope),
                              "Allow Kiv to change exact driver configuration field(s): " + fields,
                              300,
                              1800,
                              2};
  auto refusal = co_await ask_consent(state, ask);
  co_return refusal;
}

ToolResult config_error(std::string text, Json structured) {
  ToolResult r = error_result_from_string(std::move(text));
  r.set_structured(std::move(structured));
  return r;
}

}  // namespace

Task<Expected<Json, std::string>> display_identity(CallState& state) {
  DriverTool* screen = state.core->tools.find("get_screen_size");
  if (screen == nullptr) co_return unexpected(std::string("display identity is unavailable"));
  Json empty = Json::object();
  auto result = co_await screen->call(empty, state.context);
  if (result.error()) co_return unexpected(std::string("display identity could not be read"));
  const Json* out = result.structured_json();
  if (out == nullptr) co_return unexpected(std::string("display identity was not returned"));
  Json display = Json::object();
  display["kind"] = "display";
  for (const char* key : {"width", "height"}) {
    const Json* v = member(*out, key);
    bool whole = v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0);
    display[key] = whole ? *v : Json(nullptr);
  }
  const Json* scale = member(*out, "scale_factor");
  display["scale_factor"] =
      scale && scale->is_number() && std::isfinite(scale->get<double>()) ? Json(scale->get<double>()) : Json(nullptr);
  co_return display;
}

std::optional<ToolResult> check_config_key_rules(std::string_view tool, const Json& handler_args) {
  if (tool != "set_config" || !handler_args.is_object()) return std::nullopt;
  if (handler_args.contains("capture_scope")) {
    Json s = Json::object();
    s["code"] = "config_key_retired";
    s["key"] = "capture_scope";
    s["replacement"] = "action.target";
    return config_error("config key 'capture_scope' is retired; select a window or desktop target on each action",
                        std::move(s));
  }
  static constexpr std::string_view kOperatorOnly[] = {"disable_run_script", "experimental_script"};
  if (auto key = first_present_config_key(kOperatorOnly, tool, handler_args)) {
    Json s = Json::object();
    s["code"] = "config_key_operator_only";
    s["key"] = *key;
    return config_error("config key '" + std::string(*key) +
                            "' is set by whoever runs kiv-driver, in ~/.kiv-driver/config.json or the environment, not "
                            "through set_config",
                        std::move(s));
  }
  return std::nullopt;
}

std::string launched_process_key(const CallSessionKeys& keys) {
  if (keys.session_id) return *keys.session_id;
  std::string key = keys.runtime_prefix;
  key.push_back('\0');
  key += "anonymous-launch";
  return key;
}

Task<std::optional<ToolResult>> run_pre_admission_stages(CallState& state) {
  const PermissionMode mode = state.authorization->mode;
  if (state.has_class("process_control")) {
    const std::string_view capability = "process_control";
    auto answer = co_await state.tool->protected_resource_identity(capability, state.consent_args);
    if (answer.identity && answer.identity->get().is_object()) {
      const Json* fingerprint = member(answer.identity->get(), "fingerprint");
      if (auto read = read_process_fingerprint(fingerprint ? *fingerprint : Json(nullptr)))
        state.fingerprint = std::move(*read);
    }
    state.launched_here =
        state.fingerprint && state.core->launched->check_consent_grant(state.launch_key, *state.fingerprint);
    if (mode == PermissionMode::standard && !state.launched_here)
      co_return refused_result("foreign_process_termination_denied",
                               "standard mode may terminate only a process proven to have been launched by this Kiv "
                               "runtime");
    if (state.launched_here)
      set_member(state.args, "_protected_process_fingerprint", process_fingerprint_to_json(*state.fingerprint));
  }
  if (state.has_class("browser_unbounded_script") && mode != PermissionMode::unrestricted)
    co_return refused_result("unbounded_operation_requires_unrestricted",
                             "legacy page mutation is unbounded and requires unrestricted mode with trusted launch-time "
                             "risk acceptance");
  if (state.has_class("os_permission_prompt")) {
    const std::string_view capability = "os_permission_prompt";
    bool covered = co_await state.tool->covers_capability(capability, state.consent_args);
    if (!covered)
      co_return refused_result("os_permission_prompt_requires_trusted_host",
                               "operating-system permission prompts must be initiated by a trusted host outside the "
                               "agent tool path; call check_permissions with prompt=false to inspect state");
  }
  co_return std::nullopt;
}

Task<std::optional<ToolResult>> run_capability_stages(CallState& state) {
  if (auto r = co_await observation_stage(state)) co_return r;
  if (auto r = co_await clipboard_stage(state)) co_return r;
  if (auto r = co_await file_transfer_stage(state)) co_return r;
  redaction_stage(state);
  if (auto r = co_await desktop_input_stage(state)) co_return r;
  if (auto r = co_await browser_stage(state, "browser_consequential_action")) co_return r;
  if (auto r = co_await browser_stage(state, "browser_bound_input")) co_return r;
  if (auto r = co_await process_control_stage(state)) co_return r;
  auto r = co_await driver_configuration_stage(state);
  co_return r;
}

}  // namespace kiv::core
