// The table of a runtime's tools by exact name, in registration order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

class ToolRegistry {
 public:
  // Registers under the definition's name; a later tool of the same name
  // takes the earlier one's place, and the name list keeps both entries.
  void register_tool(std::shared_ptr<DriverTool> tool);
  // The tool registered under exactly that name, or null.
  DriverTool* find(std::string_view name) const;
  // Names in registration order (a name registered twice is listed twice).
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::shared_ptr<DriverTool>, std::less<>> tools_;
};

inline DriverTool* find_registered_tool(const ToolRegistry& registry, std::string_view name) {
  return registry.find(name);
}

}  // namespace kiv::core
