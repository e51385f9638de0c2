#include "kiv/contract/catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kiv/contract/action_result.hpp"
#include "kiv/contract/cursor_records.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/contract/outputs.hpp"
#include "kiv/contract/schema.hpp"
#include "kiv/contract/session_inputs.hpp"
#include "kiv/contract/verification.hpp"
#include "kiv/contract/visual.hpp"
#include "kiv/contract/windows.hpp"

namespace kiv::contract {

void contract_fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

std::string_view name(SchemaAuthority authority) {
  return authority == SchemaAuthority::CanonicalRuntime ? "CanonicalRuntime" : "PortableSubset";
}

Json input_schema_for(const RecordDesc& record) {
  Json schema = record.root_schema(contract_schema_settings());
  if (auto err = normalize_input_schema(schema)) contract_fatal(*err);
  return schema;
}

Json output_schema_for(const RecordDesc& record, bool open_root) {
  return compact_output_schema(record.root_schema(contract_schema_settings()), open_root);
}

namespace {

// Hint letters as the catalogue table writes them: R read-only,
// D destructive, I idempotent, O open world.
struct Hints {
  bool r = false, d = false, i = false, o = false;
};
constexpr Hints R{true, false, false, false};
constexpr Hints RI{true, false, true, false};
constexpr Hints DI{false, true, true, false};
constexpr Hints DO{false, true, false, true};
constexpr Hints I{false, false, true, false};
constexpr Hints O{false, false, false, true};

constexpr SchemaAuthority C = SchemaAuthority::CanonicalRuntime;
constexpr SchemaAuthority P = SchemaAuthority::PortableSubset;

ToolContract base(const char* name, const char* description, std::vector<std::string> capabilities, Hints hints,
                  SchemaAuthority authority, const RecordDesc& input) {
  ToolContract c;
  c.name = name;
  c.description = description;
  c.capabilities = std::move(capabilities);
  c.input_schema = AnyJson(input_schema_for(input));
  c.read_only_hint = hints.r;
  c.destructive_hint = hints.d;
  c.idempotent_hint = hints.i;
  c.open_world_hint = hints.o;
  c.schema_authority = authority;
  return c;
}

// A tool whose structured result is its own output record.
ToolContract typed(const char* name, const char* description, std::vector<std::string> capabilities, Hints hints,
                   SchemaAuthority authority, const RecordDesc& input, Json output_schema, OutputCheck check) {
  ToolContract c = base(name, description, std::move(capabilities), hints, authority, input);
  c.output_schema = AnyJson(output_schema);
  c.output_check = check;
  return c;
}

// An acting tool: its result is an ActionResult.
ToolContract acting(const char* name, const char* description, std::vector<std::string> capabilities, Hints hints,
                    const RecordDesc& input) {
  ToolContract c = base(name, description, std::move(capabilities), hints, P, input);
  c.output_schema = AnyJson(action_result_schema());
  c.output_check = &check_action_result;
  return c;
}

template <class T>
Json open_output() {
  return output_schema_for(T::describe(), /*open_root=*/true);
}

constexpr const char kInvokeMenuDescription[] =
    "Resolve an exact application-menu path one live native level at a time and normally invoke its final item "
    "through accessibility APIs. Missing, ambiguous, structurally mismatched, and other disabled segments fail "
    "closed; this tool never falls back to pixels. On macOS, a disabled Save (\u2318S) in a background document "
    "window with a known document path is saved through the app\u2019s scripting interface using Apple Events "
    "instead, without activating the app. This requires per-app Automation consent and may show macOS\u2019s "
    "first-use consent prompt; denied permission refuses the save.";

constexpr const char kStartSessionDescription[] =
    "Optionally create or return a lifecycle session before acting. For multi-call work, prefer a short public "
    "`session` label and repeat it on every call that accepts it; an omitted value uses the authenticated transport "
    "lease's implicit session instead. This tool is optional because an ordinary action can create or reuse a named "
    "run directly. Use it to set the initial cursor theme before acting or to revive a public name after it has "
    "ended; ordinary actions never revive ended names. `capture_scope` is deprecated compatibility input; new "
    "callers select window or desktop modality per action. Idempotent.";

constexpr const char kVerifyStateDescription[] =
    "Deterministically verify bounded predicates against one exact window. The driver evaluates structured "
    "window/accessibility state and may return the final screenshot as uninterpreted visual evidence for a "
    "multimodal caller. Predicate results are satisfied, unsatisfied, or unknown; unknown never implies success. "
    "Accessibility projections are conservative: absence remains unknown unless the observed search domain is "
    "proven exhaustive.";

std::vector<ToolContract> build_entries() {
  std::vector<ToolContract> t;
  t.push_back(
      acting("click", "Click coordinates or a snapshot-bound element with an explicit target and delivery mode.",
             {"input.pointer.click", "input.pointer.click.left", "accessibility.element_tokens", "input.delivery_mode"},
             DO, ClickInput::describe()));
  t.push_back(typed("clipboard_read",
                    "List available system clipboard types and optionally return privacy-sensitive plain text. "
                    "Clipboard content is never retained in telemetry.",
                    {"clipboard.read", "clipboard.types"}, R, C, ClipboardReadInput::describe(),
                    open_output<ClipboardReadOutput>(), &check_clipboard_read_output));
  t.push_back(typed("clipboard_write",
                    "Replace the system clipboard with exactly one value: plain text, an image from an absolute "
                    "local path, or a file URL from an absolute local path. Returns the available types for "
                    "read-back before paste.",
                    {"clipboard.write", "clipboard.write.text", "clipboard.write.image", "clipboard.write.file_url",
                     "clipboard.types"},
                    DI, C, ClipboardWriteInput::describe(), open_output<ClipboardWriteOutput>(),
                    &check_clipboard_write_output));
  t.push_back(acting("drag", "Drag between two absolute points in get_desktop_state coordinates.",
                     {"input.pointer.drag"}, DO, DragInput::describe()));
  t.push_back(typed("end_session",
                    "End one visible lifecycle session and run its cursor, recording, configuration, and other "
                    "cleanup hooks exactly once. Omit `session` to end the authenticated transport's implicit "
                    "session. Idempotent.",
                    {"session.lifecycle.end"}, DI, C, EndSessionInput::describe(), open_output<EndSessionOutput>(),
                    &check_end_session_output));
  t.push_back(typed("get_agent_cursor_state",
                    "Return the session cursor's theme, semantic playback, position, visibility, motion, and badge "
                    "settings.",
                    {"agent_cursor.state"}, RI, C, GetAgentCursorStateInput::describe(),
                    open_output<GetAgentCursorStateOutput>(), &check_get_agent_cursor_state_output));
  t.push_back(typed("get_cursor_position", "Return the OS cursor position when the platform can observe it.",
                    {"screen.cursor.position"}, RI, P, GetCursorPositionInput::describe(),
                    open_output<CursorPositionOutput>(), &check_cursor_position_output));
  t.push_back(typed("get_desktop_state",
                    "Capture the complete primary display at native resolution for a desktop-scope GUI loop.",
                    {"screen.capture", "screen.dimensions"}, R, P, GetDesktopStateInput::describe(),
                    desktop_state_output_schema(), &check_desktop_state_output));
  t.push_back(typed("get_screen_size",
                    "Return the primary display dimensions and scale factor in the platform's desktop coordinate "
                    "space.",
                    {"screen.dimensions"}, RI, P, GetScreenSizeInput::describe(), open_output<ScreenSizeOutput>(),
                    &check_screen_size_output));
  t.push_back(typed("get_session",
                    "Read content-free lifecycle, cursor, recording, and idle status for one session visible to this "
                    "authenticated transport. Omit `session` to inspect its implicit session.",
                    {"session.lifecycle.read"}, RI, C, GetSessionInput::describe(), open_output<SessionOutput>(),
                    &check_session_output));
  t.push_back(
      typed("get_window_state", "Observe an exact native window with snapshot-bound elements and optional screenshots.",
            {"accessibility.window_state", "accessibility.tree", "accessibility.tree.structured",
             "accessibility.tree.bounded", "accessibility.element_tokens", "screen.capture", "screen.capture.window"},
            R, P, GetWindowStateInput::describe(), open_output<WindowStateOutput>(), &check_window_state_output));
  t.push_back(acting("hotkey", "Press a key chord in the foreground desktop application.", {"input.keyboard.hotkey"},
                     DO, HotkeyInput::describe()));
  t.push_back(acting("invoke_menu", kInvokeMenuDescription,
                     {"menu.path.invoke", "accessibility.menu.native", "input.delivery_mode"}, DO,
                     InvokeMenuInput::describe()));
  t.push_back(typed("list_apps", "Discover installed and running native applications.", {"app.list"}, RI, P,
                    ListAppsInput::describe(), open_output<ListAppsOutput>(), &check_list_apps_output));
  t.push_back(typed("list_sessions",
                    "List content-free lifecycle summaries attached to this authenticated transport lease. It does "
                    "not enumerate other callers' sessions.",
                    {"session.lifecycle.list"}, RI, C, ListSessionsInput::describe(), open_output<ListSessionsOutput>(),
                    &check_list_sessions_output));
  {
    Json windows_output = open_output<ListWindowsOutput>();
    // The one description any output schema carries: callers must not read
    // stacking order into array position.
    windows_output["properties"]["windows"]["items"]["properties"]["z_index"]["description"] =
        "Higher values are closer to the front. Null means the provider cannot observe stacking order; callers "
        "must not infer an order from array position or treat null as zero.";
    t.push_back(typed("list_windows", "Discover exact native windows and observable bounds and stacking order.",
                      {"window.list"}, RI, P, ListWindowsInput::describe(), std::move(windows_output),
                      &check_list_windows_output));
  }
  t.push_back(acting("move_cursor", "Move the real OS pointer in get_desktop_state coordinates.",
                     {"agent_cursor.move", "input.pointer.move"}, I, MoveCursorInput::describe()));
  {
    ToolContract c = typed(
        "parse_visual_regions", "Parse one immutable registered capture into model-neutral text and icon regions.",
        {"visual.regions.parse", "screen.capture.registry.read"}, RI, C, ParseVisualRegionsInput::describe(),
        open_output<ParseVisualRegionsOutput>(), &check_parse_visual_regions_output);
    c.error_schema = AnyJson(output_schema_for(VisualParseError::describe(), /*open_root=*/false));
    t.push_back(std::move(c));
  }
  t.push_back(acting("press_key", "Press one key, with optional modifiers, in the foreground desktop application.",
                     {"input.keyboard.press", "accessibility.element_tokens"}, DO, PressKeyInput::describe()));
  t.push_back(acting("scroll", "Scroll at an absolute point in get_desktop_state coordinates.",
                     {"input.pointer.scroll", "accessibility.element_tokens", "input.delivery_mode"}, O,
                     ScrollInput::describe()));
  t.push_back(typed("set_agent_cursor_badge", "Show or hide the session label text beneath a session's cursor.",
                    {"agent_cursor.set_badge"}, I, C, SetAgentCursorBadgeInput::describe(),
                    open_output<SetAgentCursorBadgeOutput>(), &check_set_agent_cursor_badge_output));
  t.push_back(typed("set_agent_cursor_enabled", "Show or hide the agent cursor owned by a session.",
                    {"agent_cursor.set_enabled"}, I, C, SetAgentCursorEnabledInput::describe(),
                    open_output<SetAgentCursorEnabledOutput>(), &check_set_agent_cursor_enabled_output));
  t.push_back(typed("set_agent_cursor_motion",
                    "Configure the movement style, timing, effects and visibility timing for a session cursor.",
                    {"agent_cursor.set_motion"}, I, C, SetAgentCursorMotionInput::describe(),
                    open_output<SetAgentCursorMotionOutput>(), &check_set_agent_cursor_motion_output));
  t.push_back(typed("set_agent_cursor_theme", "Select an already-installed cursor theme for a session.",
                    {"agent_cursor.set_theme"}, I, C, SetAgentCursorThemeInput::describe(),
                    open_output<SetAgentCursorThemeOutput>(), &check_set_agent_cursor_theme_output));
  t.push_back(acting("set_window_frame",
                     "Set one exact top-level window's frame in the desktop-coordinate space reported by list_windows "
                     "and verify the resulting geometry through an independent readback.",
                     {"window.frame.set"}, I, SetWindowFrameInput::describe()));
  t.push_back(typed("start_session", kStartSessionDescription, {"session.lifecycle.start", "session.capture_scope"}, I,
                    C, StartSessionInput::describe(),
                    compact_output_schema(start_session_output_schema(contract_schema_settings()), /*open_root=*/true),
                    &check_start_session_output));
  t.push_back(acting("type_text", "Type text into the current foreground desktop application.",
                     {"input.keyboard.type", "input.keyboard.type.terminal_safe", "accessibility.element_tokens"}, DO,
                     TypeTextInput::describe()));
  t.push_back(typed("verify_state", kVerifyStateDescription,
                    {"state.verify", "state.verify.window", "state.verify.element", "state.observe.visual_evidence"}, R,
                    P, VerifyStateInput::describe(), open_output<VerifyStateOutput>(), &check_verify_state_output));
  std::stable_sort(t.begin(), t.end(), [](const ToolContract& a, const ToolContract& b) { return a.name < b.name; });
  return t;
}

}  // namespace

const ToolContractCatalogue& tool_contract_catalogue() {
  // Never freed: readers keep references for the life of the process.
  static const ToolContractCatalogue* catalogue = [] {
    auto* c = new ToolContractCatalogue;
    c->generated_notice = "Generated by kiv-contract-gen; do not edit by hand.";
    c->contract_version = "0.9.0";
    c->protocol_version = "2025-06-18";
    c->transport = "mcp_stdio";
    c->tools = build_entries();
    return c;
  }();
  return *catalogue;
}

const ToolContract* find_tool_contract(std::string_view name) {
  for (const auto& c : tool_contracts())
    if (c.name == name) return &c;
  return nullptr;
}

const ToolContract& required_contract(ContractReader reader, std::string_view name) {
  if (const ToolContract* c = find_tool_contract(name)) return *c;
  const std::string n(name);
  switch (reader) {
    case ContractReader::session_tools:
      contract_fatal("canonical contract missing " + n);
    case ContractReader::clipboard_tools:
      contract_fatal("missing " + n + " clipboard contract");
    case ContractReader::cursor_tools:
      contract_fatal("missing canonical cursor contract for " + n);
    case ContractReader::state_verification:
      contract_fatal("verify_state contract must be published");
    case ContractReader::window_tools:
      contract_fatal(n + " contract");
    case ContractReader::runtime_startup:
      contract_fatal("parse_visual_regions has a canonical contract");
  }
  contract_fatal("unknown contract reader");
}

const std::vector<RequiredLookup>& required_contract_lookups() {
  using R = ContractReader;
  static const std::vector<RequiredLookup> lookups = {
      {R::session_tools, "start_session", true},
      {R::session_tools, "get_session", true},
      {R::session_tools, "list_sessions", true},
      {R::session_tools, "end_session", true},
      {R::clipboard_tools, "clipboard_read", true},
      {R::clipboard_tools, "clipboard_write", true},
      {R::cursor_tools, "set_agent_cursor_enabled", true},
      {R::cursor_tools, "set_agent_cursor_motion", true},
      {R::cursor_tools, "set_agent_cursor_theme", true},
      {R::cursor_tools, "set_agent_cursor_badge", true},
      {R::cursor_tools, "get_agent_cursor_state", true},
      {R::state_verification, "verify_state", false},
      {R::window_tools, "invoke_menu", false},
      {R::window_tools, "set_window_frame", false},
      {R::runtime_startup, "parse_visual_regions", true},
  };
  return lookups;
}

LiveToolDefinition live_tool_definition(const ToolContract& contract) {
  if (contract.schema_authority != SchemaAuthority::CanonicalRuntime)
    contract_fatal("portable subset contracts cannot replace live runtime schemas");
  return LiveToolDefinition{contract.name,           contract.description,      contract.input_schema,
                            contract.read_only_hint, contract.destructive_hint, contract.idempotent_hint,
                            contract.open_world_hint};
}

}  // namespace kiv::contract
