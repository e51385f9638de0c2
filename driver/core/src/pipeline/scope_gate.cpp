#include "kiv/core/pipeline/scope_gate.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "text.hpp"

namespace kiv::core {

std::uint8_t session_transport_status(SessionRegistry& registry, std::string_view label, std::string_view transport) {
  std::lock_guard lock(registry.mutex());
  return registry.classify_session_claim_locked(label, transport);
}

namespace {
enum class GateClass { none, window, desktop, by_args };

GateClass gate_class(std::string_view t) {
  for (auto n : {"zoom", "page", "verify_state", "get_app_state", "get_window_state", "get_browser_state",
                 "get_accessibility_tree", "mouse_button_up", "mouse_button_down"})
    if (t == n) return GateClass::window;
  if (text::starts_with(t, "browser_") && t != "browser_download" && t != "browser_prepare") return GateClass::window;
  for (auto n : {"get_screen_size", "get_desktop_state", "get_cursor_position"})
    if (t == n) return GateClass::desktop;
  for (auto n : {"drag", "click", "scroll", "hotkey", "type_text", "type_text_chars", "press_key", "set_value",
                 "mouse_drag", "right_click", "move_cursor", "double_click", "parallel_mouse_drag"})
    if (t == n) return GateClass::by_args;
  return GateClass::none;
}
}  // namespace

std::optional<ScopeGateRefusal> scope_gate(std::string_view tool, const Json& args) {
  if (tool == "end_session" || tool == "get_session" || tool == "start_session" || tool == "list_sessions") return std::nullopt;
  if (!args.is_object()) return std::nullopt;
  auto s = args.find("session");
  if (s == args.end() || !s->is_string()) return std::nullopt;
  const std::string& label = s->get_ref<const std::string&>();
  if (label.empty() || label == "default") return std::nullopt;
  auto policy = session_capture_policy(label);
  if (!policy) return std::nullopt;
  GateClass cls = gate_class(tool);
  if (cls == GateClass::none) return std::nullopt;
  if (cls == GateClass::by_args) {
    if (args.contains("pid") || args.contains("window_id") || args.contains("element_token")) cls = GateClass::window;
    else if (auto scope = args.find("scope"); scope != args.end() && scope->is_string() && *scope == "desktop")
      cls = GateClass::desktop;
    else cls = GateClass::window;
  }
  if (policy->scope == CaptureScopeKind::desktop && cls == GateClass::window) {
    return ScopeGateRefusal{"window-scope tool '" + std::string(tool) + "' is disabled while session '" + label +
                                "' is in desktop scope",
                            "window_scope_disabled", policy->desktop_capture_authorized, CaptureScopeKind::desktop};
  }
  if (policy->scope != CaptureScopeKind::desktop && cls == GateClass::desktop) {
    return ScopeGateRefusal{"desktop-scope tool '" + std::string(tool) + "' is disabled for window-scoped session '" +
                                label + "'; pass an explicit per-call target, or start a session with capture_scope=desktop",
                            "desktop_scope_disabled", policy->desktop_capture_authorized, policy->scope};
  }
  return std::nullopt;
}

void restore_runtime_namespace(ToolResult& result, std::string_view namespace_text) {
  if (namespace_text.empty()) return;
  for (auto& c : result.content)
    if (c.is_text()) text::remove_all(c.text, namespace_text);
  if (Json* s = result.structured_json()) {
    if (strip_namespace_text(*s, namespace_text)) {
      result = error_result_from_str("internal runtime namespace restoration produced a duplicate output key");
      Json code = Json::object();
      code["code"] = "runtime_output_key_collision";
      result.set_structured(std::move(code));
    }
  }
}

}  // namespace kiv::core
