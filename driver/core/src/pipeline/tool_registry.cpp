#include "kiv/core/pipeline/tool_registry.hpp"

namespace kiv::core {

void ToolRegistry::register_tool(std::shared_ptr<DriverTool> tool) {
  std::string name = tool->definition().name;
  names_.push_back(name);
  tools_[name] = std::move(tool);
}

DriverTool* ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.get();
}

}  // namespace kiv::core
