// The legacy page tool's argument checks over a recording platform, and the
// perception worker's start command (a real child: its environment and its
// standard streams).
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/core/browser/perception_worker.hpp"
#include "kiv/core/page/legacy_page_tool.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/pipeline/call_context.hpp"

namespace kiv::core {
namespace {

struct Recorded {
  std::string call;
  std::int32_t pid = 0;
  std::uint64_t window = 0;
  std::string selector;
  std::vector<std::string> attributes;
};

class RecordingPlatform final : public PageToolPlatform {
 public:
  Recorded last;
  bool fail = false;
  Task<Expected<ToolResult, std::string>> page_get_text(std::int32_t pid, std::uint64_t window_id) override {
    last = Recorded{"get_text", pid, window_id, {}, {}};
    if (fail) co_return Expected<ToolResult, std::string>(unexpected(std::string("walk failed")));
    co_return Expected<ToolResult, std::string>(text_result("page text"));
  }
  Task<Expected<ToolResult, std::string>> page_query_dom(std::int32_t pid, std::uint64_t window_id, std::string selector,
                                                         std::vector<std::string> attributes) override {
    last = Recorded{"query_dom", pid, window_id, std::move(selector), std::move(attributes)};
    if (fail) co_return Expected<ToolResult, std::string>(unexpected(std::string("no tree")));
    co_return Expected<ToolResult, std::string>(text_result("rows"));
  }
};

std::string run(DriverTool& tool, const std::string& args_text) {
  boost::asio::io_context io;
  auto args = *parse_json(args_text);
  CallContext ctx;
  auto f = boost::asio::co_spawn(io, tool.call(args, ctx), boost::asio::use_future);
  io.run();
  auto r = f.get();
  std::string text = r.first_text() ? r.first_text()->text : "";
  return (r.error() ? "error: " : "ok: ") + text;
}

TEST(LegacyPageTool, ChecksArgumentsInOrderAndRefusesRemovedActions) {
  auto platform = std::make_shared<RecordingPlatform>();
  auto tool = make_page_tool(platform);
  struct Case {
    const char* args;
    const char* result;
  } cases[] = {
      {R"({})", "error: Missing required parameter: action"},
      {R"({"action":"get_text"})", "error: Missing required parameter: pid"},
      {R"({"action":"get_text","pid":12.0,"window_id":1})", "error: Missing required parameter: pid"},
      {R"({"action":"get_text","pid":2147483648,"window_id":1})", "error: Invalid parameter: pid 2147483648 out of i32 range"},
      {R"({"action":"get_text","pid":-2147483649,"window_id":1})", "error: Invalid parameter: pid -2147483649 out of i32 range"},
      {R"({"action":"get_text","pid":5})", "error: Missing required parameter: window_id"},
      {R"({"action":"get_text","pid":5,"window_id":-1})", "error: Missing required parameter: window_id"},
      {R"({"action":"click_element","window_id":1})", "error: Missing required parameter: pid"},
      {R"({"action":"click_element","pid":5,"window_id":1})",
       "error: page action \"click_element\" was removed; `page` only reads (get_text, query_dom). Use "
       "get_browser_state and the typed browser_* tools to act on a page."},
      {R"({"action":"GET_TEXT","pid":5,"window_id":1})", "error: Unknown action: GET_TEXT"},
      {R"({"action":"get_text","pid":-1,"window_id":18446744073709551615})", "ok: page text"},
      {R"({"action":"query_dom","pid":5,"window_id":1,"attributes":["href",3,"id"]})", "ok: rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*tool, c.args), c.result) << c.args;
  EXPECT_EQ(platform->last.selector, "*");
  EXPECT_EQ(platform->last.attributes, (std::vector<std::string>{"href", "id"}));
  run(*tool, R"({"action":"get_text","pid":-1,"window_id":18446744073709551615})");
  EXPECT_EQ(platform->last.pid, -1);
  EXPECT_EQ(platform->last.window, 18446744073709551615ull);
  run(*tool, R"({"action":"query_dom","pid":5,"window_id":1,"css_selector":"h1","attributes":"id"})");
  EXPECT_EQ(platform->last.selector, "h1");
  EXPECT_TRUE(platform->last.attributes.empty());
  platform->fail = true;
  EXPECT_EQ(run(*tool, R"({"action":"get_text","pid":5,"window_id":1})"),
            "error: Page text extraction failed: walk failed");
  EXPECT_EQ(run(*tool, R"({"action":"query_dom","pid":5,"window_id":1})"), "error: DOM query failed: no tree");
  const auto& d = page_tool_definition();
  EXPECT_EQ(d.name, "page");
  EXPECT_TRUE(d.open_world);
  EXPECT_FALSE(d.read_only);
  EXPECT_EQ(d.input_schema.get()["properties"]["action"]["enum"], Json::array({"get_text", "query_dom"}));
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(PerceptionWorkerCommand, SeesOnlyItsTemporaryFolderAndLosesErrorOutput) {
  char tmpl[] = "/tmp/kiv-perception-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto cmd = perception_worker_command("/bin/sh", dir);
  cmd.arguments = {"-c", "echo to-stderr >&2; /usr/bin/env | /usr/bin/sort; pwd; read line; echo got:$line"};
  cmd.working_directory = dir;
  auto child = start_child_command(cmd);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_fd, "ping\n", 5), 5);
  ::close(child->stdin_fd);
  child->stdin_fd = -1;
  std::string out = read_all(child->stdout_fd);
  auto exit = wait_contained_child(*child);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  release_contained_child(*child);
  // sh adds PWD (and may add SHLVL) of its own; nothing comes from the driver.
  EXPECT_NE(out.find("TEMP=" + dir + "\nTMP=" + dir + "\nTMPDIR=" + dir + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("PATH="), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  EXPECT_EQ(out.find("to-stderr"), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + dir + "\ngot:ping\n"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::core
