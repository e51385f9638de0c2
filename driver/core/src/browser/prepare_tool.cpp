// browser_prepare: reads its arguments, hands the request to the
// preparation and writes the outcome or refusal as the tool result.
#include <nlohmann/json.hpp>

#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/sessions/session_tools.hpp"

namespace kiv::core {

namespace {

constexpr const char* kDescription =
    "Attach the browser tools to a browser. For a page in the user's running Chrome, Edge or Brave, call it once with "
    "pid, window_id, session and strategy {\"kind\":\"existing_profile\"} when get_browser_state refuses with "
    "browser_consent_required or browser_requires_setup; then call get_browser_state again and act with "
    "browser_click, browser_type or browser_pointer. It attaches, or refuses with nothing changed and says why. "
    "Explicitly prepare an owned DevTools endpoint for a browser. pid is required for an existing process or "
    "existing-profile attachment, and optional only for allow_launch=true with an isolated profile. Existing "
    "endpoints are detected without side effects. Acting setup for an isolated profile follows the runtime "
    "permission mode and optional capability manifest. It requires allow_launch=true, launches a separate browser, "
    "and never copies, modifies, or terminates the requested user profile. Without pid, only a platform-attested "
    "system Chrome/Edge installation (or a root-owned package payload on Linux) is eligible; redirects and "
    "user-controlled locations fail closed. Existing-profile attachment is explicit and follows the runtime's "
    "immutable permission mode: standard requires an explicit --grant existing-profile launch grant or an embedding "
    "authorization host, bounded requires a launch-approved exact resource manifest, and unrestricted requires "
    "explicit trusted startup risk acceptance. Ordinary MCP transport approval never proves profile authorization. "
    "On proven platforms, an authorized request also permits one bounded exact-window setup: open the recognized "
    "browser product's fixed remote-debugging page, toggle its uniquely matched per-instance checkbox, prove the "
    "PID-owned loopback endpoint, and close the temporary tab. Every visible effect is reported; ambiguity is "
    "refused. Where attaching would bring the browser in front of the user's app (macOS Chrome shows its own "
    "remote-debugging prompt in front whenever the driver opens a new browser connection; sessions for the same "
    "browser share one approved connection, kept for up to 30 minutes idle and 8 hours in total, so later sessions "
    "do not prompt again), existing-profile attachment refuses with background_unavailable unless delivery_mode is "
    "\"foreground\" (the app that was in front is brought back afterwards) or the browser window is on another Space "
    "than the user's, where it attaches in the background while the driver reverts the browser's own brief "
    "activations. A driver-owned isolated launch result carries an advisory lifecycle object: the browser process "
    "ends with the calling session after idle_expires_in_seconds without session activity, an isolated_named "
    "profile persists after the session and an isolated_new profile does not, and explicit end, disconnect, "
    "revocation or shutdown end it earlier.";

std::optional<std::uint64_t> u64_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> pid_value(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// The profile argument: {"mode", "name"} (mode required, each once) or
// [mode, name]. The error names what was wrong.
std::variant<std::optional<PrepareProfile>, std::string> read_profile(const Json& args) {
  auto it = args.find("profile");
  if (it == args.end() || it->is_null()) return std::optional<PrepareProfile>();
  const Json* mode = nullptr;
  const Json* name = nullptr;
  if (it->is_array()) {
    if (it->size() != 2) return "invalid length " + std::to_string(it->size()) + ", expected struct PrepareProfile with 2 elements";
    mode = &(*it)[0];
    name = &(*it)[1];
  } else if (it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (m.key() == "mode") mode = &m.value();
      else if (m.key() == "name") name = &m.value();
      else return "unknown field `" + m.key() + "`, expected `mode` or `name`";
    }
    if (mode == nullptr) return std::string("missing field `mode`");
  } else {
    return "invalid type: " + std::string(it->type_name()) + ", expected struct PrepareProfile";
  }
  PrepareProfile p;
  if (!mode->is_string()) return "invalid type: " + std::string(mode->type_name()) + ", expected a profile mode";
  auto m = mode->get<std::string>();
  if (m == "isolated_new") p.mode = ProfileMode::isolated_new;
  else if (m == "isolated_named") p.mode = ProfileMode::isolated_named;
  else return "unknown variant `" + m + "`, expected `isolated_new` or `isolated_named`";
  if (name != nullptr && !name->is_null()) {
    if (!name->is_string()) return "invalid type: " + std::string(name->type_name()) + ", expected a string";
    p.name = name->get<std::string>();
  }
  return std::optional<PrepareProfile>(p);
}

// The strategy argument: an object {"kind": "existing_profile"}.
std::variant<bool, std::string> read_strategy(const Json& args) {
  auto it = args.find("strategy");
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_object()) return "invalid type: " + std::string(it->type_name()) + ", expected internally tagged enum PrepareStrategy";
  auto kind = it->find("kind");
  if (kind == it->end()) return std::string("missing field `kind`");
  if (!kind->is_string() || kind->get<std::string>() != "existing_profile")
    return "unknown variant " + kind->dump() + ", expected `existing_profile`";
  return true;
}

class BrowserPrepareTool final : public DriverTool {
 public:
  explicit BrowserPrepareTool(std::shared_ptr<BrowserPrepareContext> context) : context_(std::move(context)) {}
  const ToolDescriptor& definition() const override { return browser_prepare_definition(); }
  Task<ToolResult> call(const Json& args, const CallContext& call) override {
    auto out = co_await browser_prepare_call(context_, args, call);
    co_return out;
  }

 private:
  std::shared_ptr<BrowserPrepareContext> context_;
};

}  // namespace

const ToolDescriptor& browser_prepare_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["pid"] = {{"type", "integer"},
                    {"description",
                     "Browser process id to prepare. Required except for a driver-owned isolated_new/isolated_named "
                     "launch with allow_launch=true."}};
    props["window_id"] = {
        {"type", "integer"},
        {"description", "Exact native window approval anchor; required for strategy.kind=existing_profile."}};
    props["allow_launch"] = {
        {"type", "boolean"},
        {"description",
         "Allow a separate driver-owned isolated Chromium process to be launched (default false)."}};
    Json profile_props = Json::object();
    profile_props["mode"] = {{"type", "string"}, {"enum", {"isolated_new", "isolated_named"}}};
    profile_props["name"] = {{"type", "string"},
                             {"description", "Required only for isolated_named; 1-64 path-safe ASCII characters."}};
    props["profile"] = {{"type", "object"},
                        {"properties", profile_props},
                        {"required", {"mode"}},
                        {"additionalProperties", false},
                        {"description",
                         "Driver-owned isolated Chromium profile to launch with allow_launch=true. mode=isolated_new "
                         "creates a fresh throwaway profile; mode=isolated_named reuses the named driver-owned "
                         "profile. Never an existing user profile."}};
    Json strategy_props = Json::object();
    strategy_props["kind"] = {{"type", "string"}, {"enum", {"existing_profile"}}};
    props["strategy"] = {
        {"type", "object"},
        {"properties", strategy_props},
        {"required", {"kind"}},
        {"additionalProperties", false},
        {"description",
         "Attach to an already-running browser instead of launching one. Pass an object, "
         "{\"kind\":\"existing_profile\"}, not a string. kind=existing_profile attaches to the user's running profile "
         "at pid/window_id under the runtime's profile authorization."}};
    props["delivery_mode"] = {
        {"type", "string"},
        {"enum", {"background", "foreground"}},
        {"default", "background"},
        {"description",
         "Existing-profile attachment only. background (default) attaches in the background when the browser window "
         "is on another Space than the user's, and otherwise refuses with background_unavailable, before any visible "
         "effect, where attaching would bring the browser in front of the user's app. foreground accepts that, for a "
         "screen nobody else is using or when the user agreed; the app that was in front is brought back "
         "afterwards."}};
    props["session"] = {{"type", "string"},
                        {"description",
                         "For multi-call work, prefer a short public session label and repeat it on every call that "
                         "accepts it. Browser targets, tabs, and refs belong to the resolved lifecycle session."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array();
    schema["additionalProperties"] = true;
    ToolDescriptor t;
    t.name = "browser_prepare";
    t.description = kDescription;
    t.input_schema = AnyJson(schema);
    t.read_only = false;
    t.destructive = true;
    t.idempotent = false;
    t.open_world = true;
    return t;
  }();
  return d;
}

std::shared_ptr<DriverTool> make_browser_prepare_tool(std::shared_ptr<BrowserPrepareContext> context) {
  return std::make_shared<BrowserPrepareTool>(std::move(context));
}

ToolResult browser_prepare_result(const BrowserResult<PrepareOutcome>& outcome, const PrepareProfile* profile,
                                  std::optional<std::chrono::seconds> session_idle_limit) {
  if (const auto* r = refusal_of(outcome)) {
    if (r->code != BrowserRefusalCode::background_unavailable) return browser_refusal_result(*r);
    Json s = Json::object();
    s["status"] = "refused";
    s["refusal"] = browser_refusal_json(*r);
    s["effect"] = "refused";
    s["code"] = std::string(browser_refusal_wire_name(r->code));
    s["suggestion"] =
        "Not blocked: use get_window_state on this window and act through the accessibility tree (set_value, click "
        "by element token). If the first read shows only browser chrome and no AXWebArea, read the window again "
        "after a moment. Use delivery_mode:\"foreground\" only if that fails and nobody is using the screen.";
    std::string reason = "attaching would bring the browser to the front";
    if (r->detail && r->detail->get().is_object())
      if (auto it = r->detail->get().find("limitation"); it != r->detail->get().end() && it->is_string())
        reason = it->get<std::string>();
    s["escalation"] = {{"recommended", "foreground"}, {"reason", reason}};
    auto result = with_structured_content(error_result_from_string("browser_prepare refused: " + r->message), s);
    return result;
  }
  const auto& o = std::get<PrepareOutcome>(outcome);
  Json s = Json::object();
  s["status"] = "ok";
  s["prepared"] = o.endpoint.has_value();
  s["action"] = std::string(prepare_action_name(o.action));
  s["message"] = o.message;
  if (o.endpoint) {
    Json e = Json::object();
    e["method"] = std::string(endpoint_ownership_method_name(o.endpoint->method));
    e["owner_pid"] = o.endpoint->owner_pid;
    if (o.endpoint->listener_pid) e["listener_pid"] = *o.endpoint->listener_pid;
    e["detail"] = o.endpoint->detail ? Json(*o.endpoint->detail) : Json(nullptr);
    s["endpoint_ownership"] = e;
  } else {
    s["endpoint_ownership"] = nullptr;
  }
  s["prepared_pid"] = o.prepared_pid ? Json(*o.prepared_pid) : Json(nullptr);
  s["side_effects"] = prepare_side_effects_json(o.side_effects);
  if (o.attachment) {
    s["attachment"] = {{"kind", "existing_profile"},
                       {"browser", o.attachment->browser},
                       {"capabilities_invalidated", o.attachment->capabilities_invalidated},
                       {"next_action", o.attachment->next_action}};
  } else {
    s["attachment"] = nullptr;
  }
  if (profile != nullptr && o.action == PrepareAction::launched_isolated_browser && session_idle_limit) {
    s["lifecycle"] = {{"owner", "session"},
                      {"idle_expires_in_seconds", session_idle_limit->count()},
                      {"process_ends_with_session", true},
                      {"profile_persists_after_session", profile->mode == ProfileMode::isolated_named}};
  }
  std::string text = std::string("browser_prepare: ") + (o.endpoint ? "endpoint available" : "no endpoint") +
                     " \xE2\x80\x94 " + o.message;
  return with_structured_content(text_result(std::move(text)), s);
}

Task<ToolResult> browser_prepare_call(std::shared_ptr<BrowserPrepareContext> context, const Json& args,
                                      const CallContext& call) {
  auto session = require_explicit_session(args);
  if (auto* refused = std::get_if<ToolResult>(&session)) co_return std::move(*refused);
  const std::string label = std::get<std::string>(session);
  const Json object = args.is_object() ? args : Json::object();

  auto profile_read = read_profile(object);
  if (auto* e = std::get_if<std::string>(&profile_read))
    co_return error_result_from_string("invalid browser profile request: " + *e);
  auto profile = std::get<std::optional<PrepareProfile>>(profile_read);

  auto strategy_read = read_strategy(object);
  if (auto* e = std::get_if<std::string>(&strategy_read))
    co_return error_result_from_string("invalid browser preparation strategy (" + *e +
                                       "). Pass an object: \"strategy\": {\"kind\": \"existing_profile\"}, with pid "
                                       "and window_id from list_windows.");
  const bool existing = std::get<bool>(strategy_read);

  bool allow_launch = false;
  if (auto it = object.find("allow_launch"); it != object.end() && it->is_boolean()) allow_launch = it->get<bool>();

  bool foreground = false;
  if (auto it = object.find("delivery_mode"); it != object.end() && it->is_string()) {
    std::string mode = it->get<std::string>();
    std::string lower;
    for (char c : mode) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "foreground") foreground = true;
    else if (lower != "background")
      co_return error_result_from_string("delivery_mode must be \"background\" or \"foreground\", got \"" + mode + "\"");
  }

  std::optional<std::int64_t> pid;
  if (auto it = object.find("pid"); it != object.end()) {
    pid = pid_value(*it);
    if (!pid) co_return error_result_from_str("Missing required integer field: pid");
  } else if (existing || !profile || !allow_launch) {
    co_return error_result_from_str("Missing required integer field: pid");
  }

  auto transport = optional_string_arg(object, "_transport_session_id");
  const std::string caller = transport && !transport->empty() ? *transport : label;

  PrepareBrowserRequest request;
  request.context = context;
  request.pid = pid;
  request.window_id = u64_arg(object, "window_id");
  request.session_label = label;
  request.transport_session_id = transport;
  request.profile = profile;
  request.existing_profile = existing;
  request.allow_launch = allow_launch;
  request.foreground = foreground;
  if (call.core != nullptr) request.approvals = call.core->launched;
  if (call.scope) request.authorization = call.scope->authorization;

  auto outcome = co_await prepare_browser(std::move(request));

  std::optional<std::chrono::seconds> idle;
  if (profile && call.core != nullptr && call.core->sessions) {
    if (auto record = lookup_session_for_caller(*call.core->sessions, label, caller, kDefaultSessionIdleLimit);
        record && !record->ending)
      idle = std::chrono::duration_cast<std::chrono::seconds>(record->idle_limit);
  }
  co_return browser_prepare_result(outcome, profile ? &*profile : nullptr, idle);
}

}  // namespace kiv::core
