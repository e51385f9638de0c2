// Builders of the refusal and error results that the pipeline and the tools
// share. Every result built here has the error flag set and one text item
// holding the message; the structured content is given with each builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// {"status":"refused","refusal":{"code","message"}}
ToolResult refused_result(std::string_view code, std::string_view message);
// The refusal with the code "permission_denied".
ToolResult permission_denied_result(std::string_view message);
// The session_ended refusal for a label, or for the unnamed session.
ToolResult session_ended_refusal(const std::optional<std::string>& label);

// An argument error: the text, and {"code":"invalid_arguments","tool","detail"}.
ToolResult invalid_arguments_error(std::string_view tool, std::string_view text, std::string_view detail);

// The lane an input call waited for.
struct InputLane {
  enum class Kind { pid, desktop };
  Kind kind = Kind::desktop;
  std::int64_t pid = 0;  // the pid lane's process
};
ToolResult input_busy_refusal(InputLane lane);

ToolResult zoom_context_missing_refusal(std::int32_t pid, std::optional<std::uint64_t> window_id);

// Why window pixel coordinates could not be tied to a screenshot.
enum class PixelsUnresolvedReason : std::uint8_t {
  window_never_read = 0,
  no_screenshot = 1,
  other_session = 2,
  ambiguous_window = 3,
};
ToolResult window_pixels_unresolved_hint(std::optional<std::int32_t> pid, std::optional<std::uint64_t> window_id,
                                         PixelsUnresolvedReason reason);

// The error result of a malformed per-call target: {"code":"invalid_action_target"}.
ToolResult invalid_action_target_result(std::string_view message);
// The refusal of background delivery: `base` (an object, else {}) gains
// effect (when absent), code, suggestion and escalation.
ToolResult background_unavailable_result(std::string_view message, std::string_view reason, const Json& base);

}  // namespace kiv::core
