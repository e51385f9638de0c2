// The consent gates of a call admitted to its session, in their fixed order:
// observation, clipboard, file transfer, protected scope, desktop control,
// browser dialog, browser tab input, process termination and driver
// configuration.
#include <nlohmann/json.hpp>

#include "call_state.hpp"
#include "kiv/core/arguments.hpp"
#include "kiv/core/authorization.hpp"
#include "kiv/core/process_identity.hpp"
#include "kiv/core/protected_resources.hpp"
#include "kiv/core/refusal.hpp"

namespace kiv::core {

namespace {

std::optional<std::uint64_t> unsigned_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The argument as a signed 64-bit integer, when it is one.
std::optional<std::int64_t> i64_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

const std::string* str_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Json pid_or_null(const Json& args) {
  auto pid = i64_arg(args, "pid");
  return pid ? Json(*pid) : Json(nullptr);
}

std::string pid_text(const Json& pid) { return pid.is_null() ? std::string() : to_text(pid); }

// The display's identity from the registry's get_screen_size: width, height
// and scale_factor, or the failure text.
Task<Expected<Json, std::string>> display_identity(CallState& state) {
  DriverTool* screen = state.core->tools.find("get_screen_size");
  if (screen == nullptr) co_return unexpected(std::string("display identity is unavailable"));
  Json empty = Json::object();
  auto result = co_await screen->call(empty, state.context);
  if (result.error()) co_return unexpected(std::string("display identity could not be read"));
  const Json* s = result.structured_json();
  if (s == nullptr) co_return unexpected(std::string("display identity was not returned"));
  Json d = Json::object();
  d["kind"] = "display";
  for (const char* key : {"width", "height", "scale_factor"}) {
    auto it = s->is_object() ? s->find(key) : s->end();
    d[key] = s->is_object() && it != s->end() ? *it : Json(nullptr);
  }
  co_return d;
}

Task<std::optional<ToolResult>> ask(CallState& state, ConsentDescriptor& descriptor) {
  auto caller = state.caller();
  auto outcome = co_await request_consent(*state.core, descriptor, caller);
  if (auto* refused = std::get_if<AuthorizationOutcome>(&outcome)) co_return authorization_refusal(*refused);
  co_return std::nullopt;
}

ConsentDescriptor descriptor_of(std::string capability, Json resource, std::string prompt, std::uint64_t idle,
                                std::uint64_t lifetime, std::uint8_t risk) {
  ConsentDescriptor d;
  d.capability = std::move(capability);
  d.resource = AnyJson(resource);
  d.prompt = std::move(prompt);
  d.idle_timeout_s = idle;
  d.absolute_lifetime_s = lifetime;
  d.risk = risk;
  return d;
}

// With an authorization host, a descriptor naming a pid gets the process's
// identity.
Task<void> complete_pid(CallState& state, Json& descriptor) {
  if (!state.authorization->host) co_return;
  auto pid = i64_arg(descriptor, "pid");
  if (!pid) co_return;
  co_await complete_process_target(*state.core, descriptor, *pid, state.context);
}

Task<std::optional<ToolResult>> observation_gate(CallState& state) {
  const bool history = state.has_class("computer_history");
  const bool observation = state.has_class("private_observation");
  const bool host = state.authorization->host != nullptr;
  const PermissionMode mode = state.authorization->mode;
  const std::string_view capability = "private_observation";
  bool applies = history;
  if (!applies && observation) {
    if (host || state.launched_here) {
      applies = host;
    } else {
      bool covered = co_await state.tool->covers_capability(capability, state.consent_args);
      applies = !covered;
    }
  }
  if (!applies) co_return std::nullopt;
  if (mode == PermissionMode::unrestricted && !host) co_return std::nullopt;
  const Json& args = state.consent_args;
  if (!history && mode == PermissionMode::standard && !host) {
    if (!str_arg(args, "target_id")) co_return std::nullopt;
    auto answer = co_await state.tool->protected_resource_identity(capability, args);
    if (!answer.identity)
      co_return authorization_refusal(AuthorizationOutcome::failure("browser observation did not attest a live top-level origin"));
    co_return std::nullopt;
  }
  Json descriptor;
  std::string prompt;
  if (auto history_prompt = computer_history_consent_prompt(state.name)) {
    descriptor = history_prompt->first;
    prompt = std::string(history_prompt->second);
  } else {
    auto answer = co_await state.tool->protected_resource_identity(capability, args);
    if (answer.identity) {
      descriptor = answer.identity->get();
      const std::string* target = str_arg(args, "target_id");
      const std::string* tab = str_arg(args, "tab_id");
      std::string t = target ? *target : std::string("unknown");
      prompt = tab ? "Allow Kiv to observe browser target " + t + ", tab " + *tab
                   : "Allow Kiv to observe browser target " + t;
    } else if (str_arg(args, "target_id")) {
      co_return authorization_refusal(AuthorizationOutcome::failure("browser observation did not attest a live top-level origin"));
    } else if (auto window = unsigned_arg(args, "window_id")) {
      descriptor = Json::object();
      descriptor["kind"] = "window";
      descriptor["pid"] = pid_or_null(args);
      descriptor["window_id"] = *window;
      prompt = descriptor["pid"].is_null()
                   ? "Allow Kiv to observe window " + std::to_string(*window)
                   : "Allow Kiv to observe window " + std::to_string(*window) + " of process " + pid_text(descriptor["pid"]);
    } else if (auto pid = i64_arg(args, "pid")) {
      descriptor = Json::object();
      descriptor["kind"] = "application";
      descriptor["pid"] = *pid;
      prompt = "Allow Kiv to observe process " + std::to_string(*pid);
    } else if (state.name == "start_recording" &&
               !(args.is_object() && args.contains("record_video") && args["record_video"].is_boolean() &&
                 args["record_video"].get<bool>())) {
      descriptor = Json::object();
      descriptor["kind"] = "session_trajectory_recording";
      descriptor["record_video"] = false;
      prompt = "Allow Kiv to record separately authorized actions in this session";
    } else {
      auto display = co_await display_identity(state);
      if (!display) co_return authorization_refusal(AuthorizationOutcome::failure(display.error()));
      descriptor = std::move(*display);
      prompt = "Allow Kiv to observe the current desktop";
    }
  }
  co_await complete_pid(state, descriptor);
  auto request = descriptor_of(history ? "computer_history" : "private_observation", std::move(descriptor),
                               prompt + " using " + state.name, 1800, 28800, 2);
  auto refusal = co_await ask(state, request);
  co_return refusal;
}

Task<std::optional<ToolResult>> clipboard_gate(CallState& state) {
  if (!state.has_class("clipboard")) co_return std::nullopt;
  if (state.authorization->mode != PermissionMode::bounded && !state.authorization->host) co_return std::nullopt;
  const Json& args = state.consent_args;
  Json d = Json::object();
  d["kind"] = "system_clipboard";
  std::string prompt;
  if (state.name == "clipboard_read") {
    bool with_text = args.is_object() && args.contains("include_text") && args["include_text"].is_boolean() &&
                     args["include_text"].get<bool>();
    d["operation"] = "read";
    d["content_kind"] = with_text ? "text_and_types" : "types";
    prompt = "Allow Kiv to read the current system clipboard";
  } else {
    d["operation"] = "write";
    d["content_kind"] = str_arg(args, "text") ? "text" : str_arg(args, "image_path") ? "image" : "file_url";
    prompt = "Allow Kiv to replace the current system clipboard";
  }
  auto request = descriptor_of("clipboard", std::move(d), prompt + " using " + state.name, 1800, 28800, 2);
  auto refusal = co_await ask(state, request);
  co_return refusal;
}

Task<std::optional<ToolResult>> desktop_gate(CallState& state) {
  if (!state.has_class("desktop_input")) co_return std::nullopt;
  const bool host = state.authorization->host != nullptr;
  if (state.launched_here && !host) co_return std::nullopt;
  if (state.authorization->mode != PermissionMode::bounded && !host) co_return std::nullopt;
  const Json& args = state.consent_args;
  std::string mode = state.name == "bring_to_front" ? "foreground"
                     : str_arg(args, "delivery_mode") ? *str_arg(args, "delivery_mode")
                                                      : "background";
  Json d;
  std::string prompt;
  if (auto window = unsigned_arg(args, "window_id")) {
    d = Json::object();
    d["kind"] = "window_input";
    d["pid"] = pid_or_null(args);
    d["window_id"] = *window;
    d["delivery_mode_ceiling"] = mode;
    prompt = d["pid"].is_null() ? "Allow Kiv to control window " + std::to_string(*window) + " in " + mode + " mode"
                                : "Allow Kiv to control window " + std::to_string(*window) + " of process " +
                                      pid_text(d["pid"]) + " in " + mode + " mode";
  } else if (auto pid = i64_arg(args, "pid")) {
    d = Json::object();
    d["kind"] = "application_input";
    d["pid"] = *pid;
    d["delivery_mode_ceiling"] = mode;
    prompt = "Allow Kiv to control process " + std::to_string(*pid) + " in " + mode + " mode";
  } else {
    auto display = co_await display_identity(state);
    if (!display) co_return authorization_refusal(AuthorizationOutcome::failure(display.error()));
    d = std::move(*display);
    d["kind"] = "display_input";
    d["delivery_mode_ceiling"] = mode;
    prompt = "Allow Kiv to control the current desktop in " + mode + " mode";
  }
  co_await complete_pid(state, d);
  auto request = descriptor_of("desktop_input", std::move(d), prompt + " using " + state.name, 1800, 28800, 1);
  auto refusal = co_await ask(state, request);
  co_return refusal;
}

// The re-proof of an approved resource just before the call runs.
Task<std::optional<ToolResult>> check_protected_scope_stale(CallState& state, std::string_view capability,
                                                            const Json& approved) {
  const AuthorizationContext& context = *state.authorization;
  if (context.mode == PermissionMode::unrestricted && !context.manifest) co_return std::nullopt;
  Json copy = approved;
  if (capability == "process_control" && copy.is_object()) swap_remove(copy, "driver_owned");
  auto failure = co_await state.tool->reprove_protected_resource(capability, state.consent_args, copy);
  if (!failure) co_return std::nullopt;
  if (state.core->consent) state.core->consent->revoke_protected_grants(state.caller(), capability, approved);
  co_return refused_result(failure->code ? *failure->code : std::string("protected_resource_scope_stale"), failure->message);
}

// Consent on the identity the tool attests, then its re-proof.
Task<std::optional<ToolResult>> attested_gate(CallState& state, const char* capability, std::uint64_t idle,
                                              std::uint64_t lifetime, std::uint8_t risk, const char* prompt,
                                              std::optional<Json>& approved) {
  auto request = descriptor_of(capability, Json(nullptr), prompt, idle, lifetime, risk);
  auto caller = state.caller();
  auto identity = co_await attest_tool_resource(*state.core, request, *state.tool, state.consent_args, caller);
  if (!identity) co_return std::move(identity).error();
  approved = *identity;
  auto stale = co_await check_protected_scope_stale(state, capability, *approved);
  co_return stale;
}

Task<std::optional<ToolResult>> driver_configuration_gate(CallState& state) {
  if (!state.has_class("driver_configuration")) co_return std::nullopt;
  if (state.authorization->mode == PermissionMode::unrestricted && !state.authorization->host) co_return std::nullopt;
  const Json& schema = state.tool->definition().input_schema.get();
  auto props = schema.is_object() ? schema.find("properties") : schema.end();
  if (!schema.is_object() || props == schema.end() || !props->is_object())
    co_return refused_result("protected_resource_scope_invalid", "set_config has no reviewable input schema");
  const Json& args = state.consent_args;
  if (!args.is_object()) co_return refused_result("protected_resource_scope_invalid", "set_config arguments must be an object");
  Json changes = Json::object();
  std::string keys;
  for (const auto& [key, value] : args.items()) {
    if (key == "session" || (!key.empty() && key[0] == '_')) continue;
    if (!props->contains(key))
      co_return refused_result("protected_resource_scope_invalid",
                               "set_config field '" + key + "' is not present in the concrete tool schema");
    changes[key] = value;
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  if (changes.empty())
    co_return refused_result("protected_resource_scope_invalid", "set_config did not contain a reviewed configuration field");
  Json d = Json::object();
  d["kind"] = "driver_configuration";
  d["exact_changes"] = std::move(changes);
  auto request = descriptor_of("driver_configuration", std::move(d),
                               "Allow Kiv to change exact driver configuration field(s): " + keys, 300, 1800, 2);
  auto refusal = co_await ask(state, request);
  co_return refusal;
}

}  // namespace

Task<std::optional<ToolResult>> run_consent_gates(CallState& state) {
  if (auto r = co_await observation_gate(state)) co_return r;
  if (auto r = co_await clipboard_gate(state)) co_return r;
  if (state.has_class("file_transfer_and_output")) {
    auto caller = state.caller();
    auto refusal = co_await authorize_file_transfer(*state.core, state.name, state.consent_args, caller);
    if (refusal) co_return refusal;
    state.args = state.consent_args;
    write_identity_arguments(state.args, state.keys, *state.authorization, state.identity);
  }
  state.protected_scope = protected_resource_scope_from_args(state.name, state.consent_args);
  if (auto r = co_await desktop_gate(state)) co_return r;
  const bool host = state.authorization->host != nullptr;
  const std::string_view dialog = "browser_consequential_action";
  if (state.has_class(dialog)) {
    bool covered = co_await state.tool->covers_capability(dialog, state.consent_args);
    if (!covered || host) {
      std::optional<Json> approved;
      auto r = co_await attested_gate(state, "browser_consequential_action", 300, 1800, 3,
                                      "Allow Kiv to resolve this exact page-owned browser dialog", approved);
      if (r) co_return r;
    }
  }
  const std::string_view tab = "browser_bound_input";
  if (state.has_class(tab)) {
    bool covered = co_await state.tool->covers_capability(tab, state.consent_args);
    if (!covered || host) {
      std::optional<Json> approved;
      auto r = co_await attested_gate(state, "browser_bound_input", 1800, 28800, 2,
                                      "Allow Kiv to control this exact authenticated browser tab", approved);
      if (r) co_return r;
    }
  }
  if (state.has_class("process_control") && !(state.launched_here && !host)) {
    std::optional<Json> approved;
    auto r = co_await attested_gate(state, "process_control", 120, 600, 3,
                                    "Allow Kiv to force-terminate this exact process instance", approved);
    if (r) co_return r;
    if (state.authorization->mode != PermissionMode::unrestricted && approved && approved->is_object()) {
      auto fp = approved->find("fingerprint");
      if (fp != approved->end() && state.args.is_object()) set_member(state.args, "_protected_process_fingerprint", *fp);
    }
  }
  auto r = co_await driver_configuration_gate(state);
  co_return r;
}

}  // namespace kiv::core
