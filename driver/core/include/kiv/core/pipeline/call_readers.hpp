// Readers of call arguments shared by several tools and the pipeline, and
// the structured status of a capture-scope refusal.
#pragma once

#include <string>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/contract/windows.hpp"
#include "kiv/core/pipeline/session_capture_scope.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// The observation options of get_window_state; a bad value gives the error
// result of its message.
Expected<contract::WindowStateViewOptions, ToolResult> parse_observation_args(const Json& args);

// The refusal of the scope gate.
struct ScopeGateRefusal {
  std::string message;
  std::string code;
  bool desktop_capture_authorized = false;
  CaptureScopeKind capture_scope = CaptureScopeKind::auto_scope;
};

// {"session","capture_scope","effective_scope","desktop_capture_authorized",
//  "desktop_unlocked","code"}
Json capture_scope_status(const ScopeGateRefusal& refusal, const std::string& session_label);

}  // namespace kiv::core
