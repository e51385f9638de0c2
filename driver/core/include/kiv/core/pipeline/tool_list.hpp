// The tools/list entries of a runtime's tools: the MCP tool shape (name,
// description, inputSchema, annotations, outputSchema) with the driver's
// own facts (capabilities, risk, deprecation), tools hidden by a configured
// tool policy left out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_policy.hpp"
#include "kiv/core/pipeline/tool_registry.hpp"

namespace kiv::core {

struct ToolDeprecation {
  std::string_view tool;
  std::string_view replacement;
};
// replay_trajectory, install_ffmpeg, get_accessibility_tree.
const std::vector<ToolDeprecation>& tool_deprecations();
inline constexpr std::string_view kToolsRemovalDate = "26 Nov 2026";
inline constexpr std::string_view kToolsRemovalDay = "2026-11-26";
// The note appended to every result of a deprecated tool.
std::optional<std::string> deprecation_note(std::string_view tool);

// The capability identifiers of a tool (from its contract).
std::vector<std::string> tool_capability_ids(std::string_view tool);

// Walks a registry's tools in registration order.
class ToolListIterator {
 public:
  ToolListIterator(const ToolRegistry& registry, ToolPolicies& policies) : registry_(registry), policies_(policies) {}
  // The entry of the next listed tool; none once the list is exhausted.
  std::optional<Json> build_tools_list_entry();

 private:
  const ToolRegistry& registry_;
  ToolPolicies& policies_;
  std::size_t position_ = 0;
};

// Every entry, in order: the `tools` array of tools/list.
Json tools_list(const ToolRegistry& registry, ToolPolicies& policies);

}  // namespace kiv::core
