// The read-only `page` tool kept for compatibility: a page's visible text or
// the elements matching a CSS selector, read through the platform rather
// than a DevTools binding. The acting actions it once had are refused with
// a pointer to get_browser_state and the browser_* tools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

// The platform's page reader. Both calls are asynchronous and return the
// tool's result or an error's display text.
class PageToolPlatform {
 public:
  virtual ~PageToolPlatform() = default;
  virtual Task<Expected<ToolResult, std::string>> page_get_text(std::int32_t pid, std::uint64_t window_id) = 0;
  virtual Task<Expected<ToolResult, std::string>> page_query_dom(std::int32_t pid, std::uint64_t window_id,
                                                                 std::string selector,
                                                                 std::vector<std::string> attributes) = 0;
};

const ToolDescriptor& page_tool_definition();
std::shared_ptr<DriverTool> make_page_tool(std::shared_ptr<PageToolPlatform> platform);

}  // namespace kiv::core
