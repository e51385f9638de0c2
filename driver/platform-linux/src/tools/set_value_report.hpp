// What set_value reports after a write: whether the element reads back the
// value, in the tool's summary sentence and its evidence record, and the
// refusals of its value-specific failures. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::tools {

// The file-chooser rule: the field reads back the last path component of the
// value. Only meaningful for an element inside a file-chooser dialog.
bool file_chooser_match(const std::string& value, const std::string& read_back);

struct WriteReport {
  std::uint64_t row = 0;
  std::string value;
  std::string path;
  std::optional<std::string> read_back;
  // The element lies inside a file-chooser dialog.
  bool in_file_chooser = false;
  // Native Wayland input is on (chooses the escalation).
  bool native_wayland = false;
};

Json mismatch_escalation(bool native_wayland);
core::ToolResult set_value_result(const WriteReport& report);
core::ToolResult option_pick_sent_result(const WriteReport& report, const std::string& pick_error);
core::ToolResult option_not_found_result(std::uint64_t row, const std::string& error);
// No write route and no keyboard fallback.
core::ToolResult set_value_unavailable_result(std::uint64_t row, const std::string& error, bool native_wayland);
// " Warning: {}." on the first text, `warning` in an object's structured content.
core::ToolResult attach_warning(core::ToolResult result, const std::optional<std::string>& warning);
// The stale-element refusal, or none when the error is not the gone kind.
core::ToolResult stale_element_token_result(std::string_view tool, std::uint64_t row, const std::string& error);

}  // namespace kiv::platform::tools
