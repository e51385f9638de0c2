// get_window_state's descriptor and its default window-state view (the
// caller's tree format, verbosity and hints applied to an assembled read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/contract/windows.hpp"
#include "kiv/core/pipeline/tool_descriptor.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/sessions/tree_changes.hpp"

namespace kiv::platform::tools {

const core::ToolDescriptor& get_window_state_definition();

struct WindowReadParams {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::string> query;
  std::uint64_t max_elements = 0;
  std::optional<std::uint64_t> max_depth;
  // Names the focused element in a `since` report of no change; the tool
  // itself gives none.
  core::FocusedElementSource focused_element;
};

// Rewrites the read's text items and structured output for the caller.
void apply_window_state_view(const contract::WindowStateViewOptions& options, const WindowReadParams& read,
                             std::vector<core::ToolContent>& content, Json& output);

// "⚠️ PARTIAL TREE: ..." for a walk that stopped early.
std::string partial_tree_note(const std::optional<std::string>& reason, std::uint64_t budget_ms,
                              std::uint64_t visited, std::uint64_t pending);

}  // namespace kiv::platform::tools
