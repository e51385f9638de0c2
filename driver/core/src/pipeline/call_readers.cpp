#include "kiv/core/pipeline/call_readers.hpp"

#include <nlohmann/json.hpp>

namespace kiv::core {

Expected<contract::WindowStateViewOptions, ToolResult> parse_observation_args(const Json& args) {
  auto options = contract::read_window_state_view_options(args);
  if (!options) return unexpected(error_result_from_string(options.error().message));
  return *options;
}

Json capture_scope_status(const ScopeGateRefusal& refusal, const std::string& session_label) {
  Json s = Json::object();
  s["session"] = session_label;
  s["capture_scope"] = capture_scope_word(refusal.capture_scope);
  s["effective_scope"] = refusal.capture_scope == CaptureScopeKind::desktop ? "desktop" : "window";
  s["desktop_capture_authorized"] = refusal.desktop_capture_authorized;
  s["desktop_unlocked"] = refusal.desktop_capture_authorized;
  s["code"] = refusal.code;
  return s;
}

}  // namespace kiv::core
