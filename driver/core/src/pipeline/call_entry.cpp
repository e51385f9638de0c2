#include "kiv/core/pipeline/call_entry.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "kiv/contract/output_contracts.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/dispatcher.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/fast_path.hpp"
#include "kiv/core/pipeline/recovery_hints.hpp"
#include "kiv/core/pipeline/refusal.hpp"

namespace kiv::core {

namespace {

}  // namespace

bool is_follow_up_action(std::string_view t) {
  return t == "click" || t == "double_click" || t == "right_click" || t == "drag" || t == "scroll" || t == "hotkey" ||
         t == "type_text" || t == "press_key" || t == "set_value";
}

std::optional<WindowRef> follow_up_read_target(const Json& args, SnapshotLookup* snapshots) {
  if (fast_path_mode() != FastPathMode::on || !args.is_object()) return std::nullopt;
  std::optional<std::int32_t> pid;
  if (auto p = args.find("pid"); p != args.end() && p->is_number_integer())
    pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(p->get<std::uint64_t>()));
  std::optional<std::uint64_t> window;
  if (auto w = args.find("window_id"); w != args.end()) {
    if (w->is_number_unsigned()) window = w->get<std::uint64_t>();
    else if (w->is_number_integer() && w->get<std::int64_t>() >= 0) window = w->get<std::uint64_t>();
  }
  if (pid && window) return WindowRef{*pid, *window};
  if (auto t = args.find("element_token"); t != args.end() && t->is_string() && snapshots != nullptr)
    if (auto token = parse_element_token(t->get_ref<const std::string&>()))
      return snapshots->element_window(token->snapshot_key, token->index);
  return std::nullopt;
}

Task<ToolResult> run_tool_call(DriverCore& core, std::string name, Json args,
                               std::shared_ptr<AuthorizationContext> authorization, CallIdentity identity,
                               CallContext context) {
  contract::coerce_string_window_ids(args);
  CallTarget target = parse_target_arg(args);
  Json pid_window = Json::object();
  pid_window["pid"] = args.is_object() && args.contains("pid") ? args["pid"] : Json(nullptr);
  pid_window["window_id"] = args.is_object() && args.contains("window_id") ? args["window_id"] : Json(nullptr);
  std::optional<std::string> session;
  if (args.is_object())
    if (auto s = args.find("session"); s != args.end() && s->is_string()) session = s->get<std::string>();
  const bool batch_step = context.batch_step.has_value();
  std::string canonical = name == "run_actions" ? "run_steps" : name == "type_text_chars" ? "type_text" : name;
  std::optional<WindowRef> follow_up;
  if (!batch_step && is_follow_up_action(canonical)) follow_up = follow_up_read_target(args, core.snapshots.get());

  DispatchRequest request;
  request.core = &core;
  request.name = name;
  request.args = AnyJson();
  request.args.get() = args;
  request.authorization = authorization;
  request.identity = identity;
  request.context = context;
  ToolResult result = co_await dispatch_tool_call(std::move(request));

  if (follow_up && !result.error()) {
    Json read_args = Json::object();
    read_args["pid"] = follow_up->pid;
    read_args["window_id"] = follow_up->window_id;
    read_args["since"] = "latest";
    if (session) read_args["session"] = *session;
    std::string read_name = "get_window_state";
    ToolResult read = co_await run_tool_call(core, std::move(read_name), std::move(read_args), authorization, identity, context);
    merge_fast_path_read(result, std::move(read));
  }
  recovery_hint_for(canonical, target, result);
  note_action_streak(*core.streaks, core.clock->steady_now(), canonical, session, batch_step, pid_window, result);
  co_return result;
}

Task<ToolResult> call_nested_tool(DriverCore& core, std::string name, Json args, const CallContext& caller) {
  if (caller.scope && caller.scope->authorization) {
    std::shared_ptr<AuthorizationContext> authorization = caller.scope->authorization;
    CallIdentity identity = caller.scope->identity;
    identity.native_window_pixels = false;
    strip_internal_arguments(args);
    if (authorization->bound_session) {
      const std::string& bound = *authorization->bound_session;
      if (!args.is_object()) co_return permission_denied_result("session-bound nested actions require an object argument");
      auto s = args.find("session");
      if (s != args.end() && s->is_string() && s->get_ref<const std::string&>() != bound)
        co_return permission_denied_result("nested action session does not match the bound authorization context");
      set_member(args, "session", bound);
    }
    CallContext context = caller;
    context.core = &core;
    auto result = co_await run_tool_call(core, std::move(name), std::move(args), std::move(authorization),
                                         std::move(identity), std::move(context));
    co_return result;
  }

  auto created = new_session_authorization_context();
  if (!created) co_return permission_denied_result("authorization configuration is invalid: " + created.error());
  std::shared_ptr<AuthorizationContext> authorization = std::move(*created);
  auto scope = std::make_shared<CallScope>();
  scope->connection = runtime_hex(authorization->runtime_id);
  scope->authorization = authorization;
  CallContext context = caller;
  context.core = &core;
  context.scope = scope;
  CallIdentity identity;
  auto result = co_await run_tool_call(core, std::move(name), std::move(args), std::move(authorization),
                                       std::move(identity), std::move(context));
  co_return result;
}

}  // namespace kiv::core
