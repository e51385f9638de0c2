// The `page` tool on Linux: the core's read-only tool over the page back
// end, which answers from one accessibility walk of the window.
#include "kiv/core/page/legacy_page_tool.hpp"
#include "tools/linux_tools.hpp"
#include "tools/page_backend.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

using Outcome = Expected<ToolResult, std::string>;

using PageRead = std::function<Expected<std::string, std::string>()>;

// The walk blocks for up to 25 s, so it runs on the blocking pool. The read
// is taken by reference: g++ 12 destroys by-value temporaries of a co_await
// expression twice.
Task<Outcome> run_page_read(const PageRead& read) {
  std::string failure;
  auto done = co_await run_blocking<Expected<std::string, std::string>>(read, &failure);
  if (!done) co_return Outcome(unexpected(std::string("the page read stopped: ") + failure));
  if (!*done) co_return Outcome(unexpected(done->error()));
  co_return Outcome(core::text_result(std::move(**done)));
}

class LinuxPagePlatform final : public core::PageToolPlatform {
 public:
  Task<Outcome> page_get_text(std::int32_t pid, std::uint64_t window_id) override {
    PageRead read = [pid, window_id] { return linux_page_get_text(pid, window_id); };
    auto out = co_await run_page_read(read);
    co_return out;
  }
  Task<Outcome> page_query_dom(std::int32_t pid, std::uint64_t window_id, std::string selector,
                               std::vector<std::string>) override {
    // The accessibility rows carry no DOM attributes; the list is not used.
    PageRead read = [pid, window_id, selector = std::move(selector)] {
      return linux_page_query_dom(pid, window_id, selector);
    };
    auto out = co_await run_page_read(read);
    co_return out;
  }
};

}  // namespace

std::shared_ptr<core::DriverTool> make_page_tool(const ToolContext&) {
  return core::make_page_tool(std::make_shared<LinuxPagePlatform>());
}

}  // namespace kiv::platform::tools
