#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_tools_binding.hpp"
#include "kiv/core/browser/endpoint_proofs.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "browser/tool_bodies.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::core {
namespace {

constexpr std::string_view kSessionSentence =
    "For multi-call work, prefer a short public session label and repeat it on every call that accepts it.";
std::string em_dash() { return "\xE2\x80\x94"; }

Json prop(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Json enum_prop(std::string_view type, std::initializer_list<std::string_view> values,
               std::optional<std::string_view> def, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  Json e = Json::array();
  for (auto v : values) e.push_back(v);
  p["enum"] = std::move(e);
  if (def) p["default"] = *def;
  p["description"] = description;
  return p;
}

Json schema(Json properties, std::optional<std::vector<std::string_view>> required, bool additional) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (required) {
    Json r = Json::array();
    for (auto n : *required) r.push_back(n);
    s["required"] = std::move(r);
  }
  s["additionalProperties"] = additional;
  return s;
}

ToolDescriptor descriptor(std::string_view name, std::string_view description, Json input, bool read_only,
                          bool destructive, bool idempotent, bool open_world) {
  ToolDescriptor d;
  d.name = name;
  d.description = description;
  d.input_schema = AnyJson(input);
  d.read_only = read_only;
  d.destructive = destructive;
  d.idempotent = idempotent;
  d.open_world = open_world;
  return d;
}

constexpr std::string_view kDeliveryModeText =
    "background (default) refuses trusted input where it would activate the browser window, including Linux "
    "Chromium and macOS Chromium configurations whose trusted route cannot stay in the background. foreground "
    "accepts that activation, for a browser whose window nobody else is using (for example inside a sandbox).";

ToolDescriptor get_browser_state_definition() {
  Json p = Json::object();
  p["pid"] = prop("integer", "Native browser process id (bind mode).");
  p["window_id"] = prop("integer", "Native window id owned by pid (bind mode).");
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["session"] = session_property();
  p["snapshot_format"] = enum_prop("string", {"dom_refs_v1", "semantic_v2"}, std::nullopt,
                                   "Versioned snapshot contract. dom_refs_v1 remains the compatibility default.");
  p["scope_ref"] = prop("string", "Current semantic/content ref whose subtree should be observed.");
  p["query"] = prop("string", "Read-only semantic match over role, accessible name, and visible text.");
  p["continuation"] = prop("string", "Opaque continuation minted by an earlier semantic_v2 response.");
  Json shot = Json::object();
  shot["type"] = "boolean";
  shot["default"] = false;
  shot["description"] =
      "Capture the exact tab viewport through CDP without selecting the tab or foregrounding its native window. "
      "Snapshot mode only. The request refuses if capture cannot be completed.";
  p["include_screenshot"] = std::move(shot);
  Json snap = Json::object();
  snap["type"] = "boolean";
  snap["default"] = true;
  snap["description"] =
      "Snapshot mode only. false returns just the requested screenshot: no DOM walk, no refs, and the tab's "
      "current snapshot and refs stay valid. Requires include_screenshot:true; refuses with snapshot_format, "
      "scope_ref, query, or continuation.";
  p["include_snapshot"] = std::move(snap);
  p["screenshot_format"] = enum_prop("string", {"png", "jpeg"}, std::nullopt,
                                     "Encoding of the requested screenshot: \"png\" (default) or \"jpeg\". Requires "
                                     "include_screenshot:true.");
  Json q = Json::object();
  q["type"] = "integer";
  q["minimum"] = 1;
  q["maximum"] = 95;
  q["description"] = "JPEG quality, 1-95, with screenshot_format:\"jpeg\" only. Default 85.";
  p["screenshot_quality"] = std::move(q);
  Json clip = Json::object();
  clip["type"] = "object";
  clip["additionalProperties"] = false;
  clip["required"] = Json::array({"x", "y", "width", "height"});
  Json cp = Json::object();
  Json x = Json::object();
  x["type"] = "number";
  x["minimum"] = 0;
  x["description"] = "Left edge, CSS px from the viewport's left.";
  cp["x"] = std::move(x);
  Json y = Json::object();
  y["type"] = "number";
  y["minimum"] = 0;
  y["description"] = "Top edge, CSS px from the viewport's top.";
  cp["y"] = std::move(y);
  cp["width"] = prop("number", "Width in CSS px, greater than 0.");
  cp["height"] = prop("number", "Height in CSS px, greater than 0.");
  clip["properties"] = std::move(cp);
  clip["description"] =
      "Capture only this region of the viewport, in viewport CSS pixels from its top-left corner (the space of "
      "pixel_to_css_scale_x/y and browser_pointer). A region running past the right or bottom edge is cut to the "
      "viewport and reported with clip_clamped:true. A region with no visible part refuses. Requires "
      "include_screenshot:true.";
  p["screenshot_clip"] = std::move(clip);
  Json m = Json::object();
  m["type"] = "integer";
  m["minimum"] = 0;
  m["description"] =
      "Long-edge cap for the requested screenshot, in pixels. Omitted or 0 returns the native viewport resolution. "
      "pixel_to_css_scale_x/y describe the delivered image. Requires include_screenshot:true.";
  p["max_image_dimension"] = std::move(m);
  return descriptor(
      "get_browser_state",
      "Read-only browser inspection. Mode 1 (bind): pass pid + window_id of a native browser window to classify it, "
      "correlate it to a CDP target (exact-or-refuse), and mint a session-scoped target id plus tab ids. Mode 2 "
      "(snapshot): pass target_id + tab_id. The dom_refs_v1 compatibility format returns composed DOM refs. "
      "semantic_v2 joins accessibility, DOM, layout, and viewport state; ranks visible content before "
      "retained/offscreen state; and returns a semantic outline, typed action refs, content refs, scoped reads, and "
      "opaque continuation. Never performs setup: a browser that is not attached yet refuses with "
      "browser_consent_required or browser_requires_setup, and detail.next_call names the browser_prepare call that "
      "attaches it. Use this route for any web page in Chrome, Edge or Brave; desktop pointer tools move the user's "
      "pointer.",
      schema(std::move(p), std::nullopt, true), true, false, true, false);
}

ToolDescriptor browser_pointer_definition() {
  Json p = Json::object();
  p["target_id"] = prop("string", "Opaque target id minted by get_browser_state.");
  p["tab_id"] = prop("string", "Opaque tab id minted by get_browser_state.");
  p["session"] = required_session_property();
  p["action"] = enum_prop("string", {"hover", "right_click", "double_click", "scroll", "drag"}, std::nullopt,
                          "Pointer gesture. scroll needs delta_x or delta_y; drag needs destination_ref or to_x/to_y.");
  p["input_route"] = enum_prop("string", {"trusted", "dom_event"}, "trusted",
                               "trusted sends CDP Input events; dom_event synthesizes DOM events in the page and "
                               "requires ref.");
  p["delivery_mode"] = enum_prop("string", {"background", "foreground"}, "background", kDeliveryModeText);
  p["ref"] = prop("string", "Origin page ref. Alternative to x/y.");
  p["x"] = prop("number", "Origin viewport x in CSS pixels.");
  p["y"] = prop("number", "Origin viewport y in CSS pixels.");
  p["destination_ref"] = prop("string", "Drag destination page ref in the exact same frame.");
  p["to_x"] = prop("number", "Drag destination viewport x in CSS pixels.");
  p["to_y"] = prop("number", "Drag destination viewport y in CSS pixels.");
  p["delta_x"] = prop("number", "Horizontal scroll delta in CSS pixels.");
  p["delta_y"] = prop("number", "Vertical scroll delta in CSS pixels.");
  return descriptor(
      "browser_pointer",
      "Perform hover, right-click, double-click, scroll, or drag in an exactly-bound browser tab. Semantic refs must "
      "declare pointer for hover, right-click, double-click, and drag; scroll accepts a scroll or pointer "
      "capability. The trusted route uses CDP Input events and refuses if standalone background posture cannot be "
      "preserved. The explicit dom_event route requires a page ref and synthesizes full-background DOM events. Never "
      "activates or brings a tab to the foreground.",
      schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id", "session", "action"}, true), false,
      false, false, true);
}

ToolDescriptor navigate_definition() {
  Json p = Json::object();
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["url"] = prop("string", "Destination URL (http:, https:, or about:).");
  p["session"] = session_property();
  return descriptor("browser_navigate",
                    "Navigate one tab of an exactly-bound browser target to a new URL (http/https/about only). "
                    "Refused for heuristic bindings. Navigation invalidates all p<snapshot>:<index> refs for the tab.",
                    schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id", "url"}, true), false,
                    false, false, true);
}

ToolDescriptor motion_definition() {
  Json p = Json::object();
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["session"] = session_property();
  p["mode"] = enum_prop("string", {"reduce", "default"}, std::nullopt,
                        "reduce emulates prefers-reduced-motion: reduce; default clears the emulated media-feature "
                        "override.");
  return descriptor("browser_motion_policy",
                    "Apply or clear the standard prefers-reduced-motion media emulation for one exactly-bound "
                    "driver-owned browser tab. This is an explicit experimental performance/accessibility policy: it "
                    "does not inject CSS, freeze timers, video, canvas, or WebGL, and refuses existing user profiles "
                    "in v0.",
                    schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id", "mode"}, false), false,
                    false, true, true);
}

ToolDescriptor click_definition() {
  Json p = Json::object();
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["session"] = session_property();
  p["ref"] = ref_property();
  p["x"] = prop("number", "Viewport x (CSS px) \xE2\x80\x94 alternative to ref.");
  p["y"] = prop("number", "Viewport y (CSS px) \xE2\x80\x94 alternative to ref.");
  p["delivery_mode"] = enum_prop("string", {"background", "foreground"}, "background", kDeliveryModeText);
  p["input_route"] = enum_prop(
      "string", {"trusted", "dom_event"}, std::nullopt,
      "\"trusted\" (default): Input.dispatchMouseEvent. It refuses rather than foregrounding a standalone browser. "
      "\"dom_event\": synthetic full-background DOM click, only when explicitly requested. Its effect is confirmed "
      "when the target's own state changes or the click's handlers change the page; otherwise refresh page state and "
      "verify the expected postcondition.");
  return descriptor(
      "browser_click",
      "Click a page element (by ref) or viewport coordinates in an exactly-bound tab. Default route is trusted "
      "hardware-like input (Input.dispatchMouseEvent), and refuses where that route cannot preserve "
      "standalone-browser background posture unless delivery_mode=\"foreground\" accepts that the browser window may "
      "activate (including Linux Chromium configurations whose trusted route cannot stay in the background; for "
      "example a browser inside a sandbox). input_route=\"dom_event\" (synthetic pointer and mouse down/up/click "
      "sequence at the element's center, ref required) is used only when explicitly requested; it proves dispatch, "
      "not control activation, because trust-gated controls may ignore synthetic events. If a click's handler opens "
      "a page-owned JavaScript dialog, on either route, the call returns at once with a dialog block (present, kind, "
      "dialog_id) to pass to browser_dialog. Refused while a page-owned dialog is open on the tab, and for heuristic "
      "bindings.",
      schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id"}, true), false, false, false, true);
}

ToolDescriptor type_definition() {
  Json p = Json::object();
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["session"] = session_property();
  p["text"] = prop("string", "Text to type. End it with \\n to press Enter after the text on a single-line input.");
  p["ref"] = ref_property();
  p["mode"] = enum_prop("string", {"insert_text", "keystrokes"}, std::nullopt,
                        "insert_text (default): bulk Input.insertText. keystrokes: per-character "
                        "Input.dispatchKeyEvent.");
  p["replace"] = prop("boolean",
                      "false (default): insert at the caret, appending to whatever the field already holds. true: "
                      "select the element's whole content first so the text replaces it \xE2\x80\x94 with an empty "
                      "text this clears the field. Replacement goes through the selection, so beforeinput/input "
                      "still fire and framework state stays consistent.");
  return descriptor(
      "browser_type",
      "Type text into an exactly-bound tab via the Input domain. mode=\"insert_text\" (default) uses "
      "Input.insertText; mode=\"keystrokes\" dispatches per-character key events. Both insert at the caret, so typing "
      "into a field that already holds text appends to it; pass replace=true to set the field instead, or to clear "
      "it by typing an empty string. On a single-line input, a trailing newline is pressed as a real Enter (key, "
      "code, keyCode 13) after the text and the result reports enter_pressed; a textarea or contenteditable keeps it "
      "as content. Pass a ref to an editable element from the latest snapshot. A ref is required; heuristic bindings "
      "are refused.",
      schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id", "ref", "text"}, true), false, false,
      false, true);
}

ToolDescriptor select_definition() {
  Json p = Json::object();
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["session"] = session_property();
  p["ref"] = ref_property();
  p["label"] = prop("string", "Exact visible label of the option to select.");
  p["value"] = prop("string", "Exact value attribute of the option to select.");
  return descriptor(
      "browser_select",
      "Select one option of a native HTML <select> ref on an exactly-bound tab without opening its popup. Pass "
      "exactly one of label or value; exactly one option must equal it. Refuses non-native, multiple-selection, and "
      "disabled selects, disabled options, and zero or ambiguous matches before changing anything. A change "
      "dispatches bubbling input and change events; they are synthetic, so verify the page accepted the selection. "
      "Selecting the option that is already selected dispatches no events.",
      schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id", "ref"}, false), false, false, false,
      true);
}

ToolDescriptor dialog_definition() {
  Json p = Json::object();
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["session"] = session_property();
  p["action"] = enum_prop("string", {"inspect", "accept", "dismiss"}, std::nullopt,
                          "inspect returns the current dialog and its dialog_id; accept or dismiss resolves that exact "
                          "dialog.");
  p["dialog_id"] = prop("string", "Opaque current dialog generation returned by action=inspect.");
  p["prompt_text"] = prop("string", "Sensitive response text, valid only when accepting a prompt dialog.");
  p["delivery_mode"] = enum_prop("string", {"background", "foreground"}, "background",
                                 "Requested foreground posture for accept/dismiss. Linux Chromium requires foreground; "
                                 "inspect is read-only.");
  return descriptor(
      "browser_dialog",
      "Inspect or resolve a page-owned JavaScript alert, confirm, prompt, or beforeunload dialog on one exactly-bound "
      "tab. This never handles browser permission UI, extension UI, native dialogs, or file pickers. Inspect returns "
      "an opaque dialog_id; accept/dismiss require that exact current id. Resolution defaults to background "
      "delivery; Linux callers must explicitly request foreground delivery because Chromium's native modal cannot be "
      "resolved there without changing foreground posture.",
      schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id", "action"}, true), false, false, false,
      true);
}

ToolDescriptor set_input_files_definition() {
  Json p = Json::object();
  p["target_id"] = target_id_property();
  p["tab_id"] = tab_id_property();
  p["session"] = session_property();
  p["ref"] = ref_property();
  Json files = Json::object();
  files["type"] = "array";
  files["minItems"] = 1;
  files["maxItems"] = 32;
  files["description"] = "Absolute paths of 1 to 32 local regular files to assign to the input.";
  files["items"] = prop("string", "Absolute path to one local regular file.");
  p["files"] = std::move(files);
  return descriptor(
      "browser_set_input_files",
      "Assign one or more explicit absolute local files to an exact live <input type=file> ref through CDP. This "
      "bypasses native file pickers, rejects symlinks and non-regular files, and never returns local paths.",
      schema(std::move(p), std::vector<std::string_view>{"target_id", "tab_id", "ref", "files"}, true), false, false,
      false, true);
}

ToolDescriptor download_definition() {
  Json p = Json::object();
  p["session"] = required_session_property();
  p["target_id"] = prop("string", "Opaque exact browser target id from get_browser_state.");
  p["tab_id"] = prop("string", "Opaque exact tab id from get_browser_state.");
  p["ref"] = prop("string", "Live page ref whose activation initiates the download.");
  p["destination_root"] = prop("string", "Absolute, existing, canonical directory approved to receive the download.");
  Json t = Json::object();
  t["type"] = "integer";
  t["description"] =
      "How long to wait for the approved download to finish, in milliseconds. Defaults to 30000; raise it for "
      "downloads that legitimately take longer than 30 seconds.";
  t["minimum"] = 1;
  t["maximum"] = 600000;
  t["default"] = 30000;
  p["timeout_ms"] = std::move(t);
  return descriptor(
      "browser_download",
      "Trigger one download through an exact live browser ref and save it inside an explicitly approved directory. "
      "Requires MCP-host destructive-tool approval, refuses ambiguous or stale capabilities, and never returns the "
      "source URL, filename, or destination path.",
      schema(std::move(p),
             std::vector<std::string_view>{"session", "target_id", "tab_id", "ref", "destination_root"}, true),
      false, true, false, true);
}

struct ToolRow {
  std::string_view name;
  // The capability classes the tool's own binding can cover (none: the
  // tool never covers one and names no protected resource of its own).
  std::vector<std::string> capabilities;
  std::optional<DeliveryPath> path;
  BrowserTool::Body body;
};

const std::vector<ToolRow>& tool_rows() {
  static const std::vector<ToolRow> rows = {
      {"get_browser_state", {"private_observation"}, std::nullopt, browser_tool_bodies::get_browser_state},
      {"browser_navigate", {"browser_bound_input"}, std::nullopt, browser_tool_bodies::navigate},
      {"browser_motion_policy", {"browser_bound_input"}, std::nullopt, browser_tool_bodies::motion_policy},
      {"browser_click", {"browser_bound_input"}, DeliveryPath::browser_cdp_input_mouse, click_in_browser_tab},
      {"browser_type", {"browser_bound_input"}, DeliveryPath::browser_cdp_input_key, browser_tool_bodies::type},
      {"browser_select", {"browser_bound_input"}, std::nullopt, browser_tool_bodies::select},
      {"browser_dialog", {"browser_consequential_action", "private_observation"}, std::nullopt, browser_tool_bodies::dialog},
      {"browser_set_input_files", {}, std::nullopt, browser_tool_bodies::set_input_files},
      {"browser_download", {}, std::nullopt, browser_tool_bodies::download},
      {"browser_pointer", {"browser_bound_input"}, DeliveryPath::browser_cdp_input_mouse, browser_tool_bodies::pointer},
  };
  return rows;
}

}  // namespace

const std::vector<std::string_view>& browser_tool_order() {
  static const std::vector<std::string_view> order = {
      "get_browser_state", "browser_prepare",  "browser_navigate",        "browser_motion_policy",
      "browser_click",     "browser_type",     "browser_select",          "browser_dialog",
      "browser_set_input_files", "browser_download", "browser_pointer",
  };
  return order;
}

Json target_id_property() {
  return prop("string", "Opaque browser target id minted by get_browser_state (session-scoped; never a CDP id).");
}
Json tab_id_property() { return prop("string", "Opaque tab id from get_browser_state (session-scoped)."); }
Json session_property() {
  return prop("string",
              std::string(kSessionSentence) + " Browser targets, tabs, and refs belong to the resolved lifecycle session.");
}
Json required_session_property() {
  return prop("string", std::string(kSessionSentence) +
                            " This tool requires the label that owns its browser target, tab, and refs.");
}
Json ref_property() {
  return prop("string",
              "Page element ref in the p<snapshot>:<index> namespace from get_browser_state. Refs are invalidated by "
              "navigation and by newer snapshots of the same tab.");
}

const ToolDescriptor& browser_tool_definition(std::string_view name) {
  static const std::map<std::string, ToolDescriptor, std::less<>> defs = [] {
    std::map<std::string, ToolDescriptor, std::less<>> m;
    for (auto d : {get_browser_state_definition(), navigate_definition(), motion_definition(), click_definition(),
                   type_definition(), select_definition(), dialog_definition(), set_input_files_definition(),
                   download_definition(), browser_pointer_definition()}) {
      std::string n = d.name;
      m.emplace(std::move(n), std::move(d));
    }
    return m;
  }();
  return defs.at(std::string(name));
}

BrowserTool::BrowserTool(const ToolDescriptor& definition, std::shared_ptr<BrowserEngine> engine, Body body,
                         std::vector<std::string> capabilities, std::optional<DeliveryPath> action_path)
    : definition_(definition),
      engine_(std::move(engine)),
      body_(std::move(body)),
      capabilities_(std::move(capabilities)),
      action_path_(action_path) {}

bool BrowserTool::answers_for(std::string_view capability) const {
  return std::find(capabilities_.begin(), capabilities_.end(), capability) != capabilities_.end();
}

// Only a browser this session prepared (and that is still the same
// process) covers a class by itself: a binding of the person's own
// browser never does, so its calls go through consent.
Task<bool> BrowserTool::covers_capability(std::string_view capability, const Json& args) {
  if (!answers_for(capability)) co_return false;
  const bool covered = co_await find_tool_browser_binding(*engine_, args);
  co_return covered;
}

Task<ResourceIdentity> BrowserTool::protected_resource_identity(std::string_view capability, const Json& args) {
  ResourceIdentity out;
  if (!answers_for(capability)) co_return out;
  if (!optional_string_arg(args, "target_id")) co_return out;
  const std::string tool = definition_.name;
  auto resolved = co_await resolve_browser_tab_binding(*engine_, args, tool);
  if (auto* e = std::get_if<BrowserToolError>(&resolved)) {
    std::optional<std::string> code;
    if (e->code) code = std::string(browser_refusal_wire_name(*e->code));
    out.error = ResourceScopeError{code, e->message};
    co_return out;
  }
  out.identity = AnyJson(std::get<Json>(std::move(resolved)));
  co_return out;
}

Task<ToolResult> BrowserTool::call(const Json& args, const CallContext& context) {
  // The origin checks before this call's actions use its runtime's manifest.
  const auto owner = require_explicit_session(args);
  if (const auto* label = std::get_if<std::string>(&owner)) {
    std::shared_ptr<const CapabilityManifest> manifest;
    if (context.scope && context.scope->authorization) manifest = context.scope->authorization->manifest;
    engine_->set_owner_manifest(*label, std::move(manifest));
  }
  auto outcome = co_await body_(*engine_, args);
  if (auto* r = std::get_if<ToolResult>(&outcome)) co_return std::move(*r);
  const auto& refusal = std::get<BrowserRefusal>(outcome);
  if (action_path_) {
    DeliveryPath path = *action_path_;
    if (path == DeliveryPath::browser_cdp_input_mouse && args.is_object() && args.contains("input_route") &&
        args["input_route"] == "dom_event")
      path = DeliveryPath::browser_cdp_runtime_function;
    co_return browser_action_refusal(refusal, declared_requested_delivery(args), path);
  }
  co_return browser_refusal_result(refusal);
}

std::variant<std::string, ToolResult> require_explicit_session(const Json& args) {
  std::optional<std::string> label;
  if (args.is_object()) {
    auto s = args.find("session");
    if (s != args.end() && s->is_string()) {
      label = s->get<std::string>();
    } else if (auto f = args.find("_session_id"); f != args.end() && f->is_string()) {
      label = f->get<std::string>();
    }
  }
  if (!label || label->empty() || *label == "default") {
    return error_result_from_string("Browser targets and page refs are session-scoped capabilities " + em_dash() +
                                    " declare an explicit session (start_session) and pass its id on this call.");
  }
  return *label;
}

std::variant<std::string, ToolResult> required_string_arg(const Json& args, std::string_view key) {
  if (auto v = optional_string_arg(args, key)) return *v;
  return error_result_from_string("Missing required string field: " + std::string(key));
}

std::optional<std::string> optional_string_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

RequestedDelivery declared_requested_delivery(const Json& args) {
  auto mode = optional_string_arg(args, "delivery_mode");
  if (mode == std::optional<std::string>("foreground")) return RequestedDelivery::foreground;
  if (mode == std::optional<std::string>("background")) return RequestedDelivery::background;
  return RequestedDelivery::not_applicable;
}

ToolResult browser_action_refusal(const BrowserRefusal& refusal, RequestedDelivery requested, DeliveryPath path) {
  ToolResult r = browser_refusal_result(refusal);
  ExecutionRecord rec;
  rec.effect = contract::ActionEffect::refused;
  rec.requested_delivery = requested;
  rec.path = path;
  rec.error = ExecutionError{std::string(browser_refusal_wire_name(refusal.code)), refusal.message};
  switch (refusal.code) {
    case BrowserRefusalCode::browser_route_unavailable:
    case BrowserRefusalCode::browser_requires_setup:
    case BrowserRefusalCode::browser_endpoint_owner_mismatch:
    case BrowserRefusalCode::browser_reconnect_exhausted:
      rec.escalation = ExecutionEscalation{EscalationKind::session, std::nullopt};
      break;
    case BrowserRefusalCode::browser_consent_required:
    case BrowserRefusalCode::browser_consent_revoked:
    case BrowserRefusalCode::browser_origin_outside_scope:
      rec.escalation = ExecutionEscalation{EscalationKind::session_permission, std::nullopt};
      break;
    case BrowserRefusalCode::browser_input_incomplete:
    case BrowserRefusalCode::background_unavailable:
      break;
    default: rec.escalation = ExecutionEscalation{EscalationKind::page, std::nullopt}; break;
  }
  r.execution = std::make_shared<const ExecutionRecord>(std::move(rec));
  return r;
}

std::shared_ptr<DriverTool> make_browser_tool(std::string_view name,
                                              const std::shared_ptr<PlatformToolContext>& context) {
  if (!context) return nullptr;
  for (const auto& row : tool_rows()) {
    if (row.name != name) continue;
    return std::make_shared<BrowserTool>(browser_tool_definition(name), browser_engine_of(*context), row.body,
                                         row.capabilities, row.path);
  }
  return nullptr;
}

}  // namespace kiv::core
