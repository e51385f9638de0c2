#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/service/skill_resources.hpp"
#include "kiv/sdk/mcp_stdio.hpp"
#include "test_runtime.hpp"

namespace kiv::sdk {
namespace {

class McpMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new McpServer(testing::make_test_runtime(false)); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  Json ask(const char* line) {
    auto reply = server_->handle_line_sync(line);
    EXPECT_TRUE(reply) << line;
    return reply ? *parse_json(*reply) : Json();
  }
  static McpServer* server_;
};
McpServer* McpMessages::server_ = nullptr;

TEST_F(McpMessages, HousekeepingAndErrors) {
  EXPECT_EQ(to_text(ask(R"({"jsonrpc":"2.0","id":7,"method":"ping"})")), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})")["result"]["serverInfo"]["version"],
            "0.73.1");
  EXPECT_FALSE(server_->handle_line_sync(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_FALSE(server_->handle_line_sync(R"({"jsonrpc":"2.0","method":"bogus"})"));
  EXPECT_EQ(to_text(ask(R"({"jsonrpc":"2.0","id":1,"method":"bogus"})")),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no method bogus"}})");
  Json parse = ask("{nope");
  EXPECT_EQ(parse["error"]["code"], -32700);
  EXPECT_TRUE(parse["id"].is_null());
  EXPECT_EQ(ask(R"([1,2])")["error"]["code"], -32600);
  EXPECT_EQ(ask(R"({"id":3})")["error"]["code"], -32600);
}

TEST_F(McpMessages, ResourcesAndSkills) {
  Json list = ask(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})");
  EXPECT_EQ(list["result"]["resources"], core::skill_catalogue().resources);
  Json read = ask(R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"skill://kiv-driver/LINUX.md"}})");
  const Json& item = read["result"]["contents"][0];
  EXPECT_EQ(item["uri"], "skill://kiv-driver/LINUX.md");
  EXPECT_EQ(item["mimeType"], "text/markdown");
  EXPECT_EQ(item["text"], std::string(core::embedded_document("LINUX.md")->text));
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"skill://kiv-driver/readme.md"}})",
       "unknown resource URI"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":5}})", "uri must be a string"},
      {R"({"jsonrpc":"2.0","id":3,"method":"skills/get"})", "uri must be a string"},
      {R"({"jsonrpc":"2.0","id":3,"method":"skills/get","params":{"uri":"skill://kiv-driver/README.md"}})",
       "unknown skill URI"},
      {R"({"jsonrpc":"2.0","id":3,"method":"skills/list","params":{"cursor":null}})",
       "this resource catalog has no continuation cursor"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list","params":[]})", "params must be an object"},
  };
  for (const auto& c : cases) {
    Json r = ask(c.message);
    EXPECT_EQ(r["error"]["code"], -32602) << c.message;
    EXPECT_EQ(r["error"]["message"], c.error) << c.message;
  }
  Json skills = ask(R"({"jsonrpc":"2.0","id":4,"method":"skills/list"})");
  EXPECT_EQ(skills["result"]["skills"][0], core::skill_catalogue().manifest);
  Json skill = ask(R"({"jsonrpc":"2.0","id":5,"method":"skills/get","params":{"uri":"skill://kiv-driver/SKILL.md"}})");
  EXPECT_EQ(skill["result"]["skill"]["uri"], "skill://kiv-driver/SKILL.md");
}

TEST_F(McpMessages, ToolsRunInTheMcpTransport) {
  Json tools = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const auto& t : tools["result"]["tools"]) names.push_back(t["name"]);
  for (const char* expected : {"get_guide", "health_report", "start_session", "parse_visual_regions"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  Json guide = ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":" get_guide ","arguments":{"topic":"menus"}}})");
  EXPECT_EQ(guide["result"]["structuredContent"]["topic"], "menus");
  EXPECT_FALSE(guide["result"].contains("isError"));
  Json unknown = ask(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_guide","arguments":{"topic":"x"}}})");
  EXPECT_EQ(unknown["result"]["isError"], true);
  EXPECT_EQ(unknown["result"]["structuredContent"]["code"], "unknown_guide_topic");
  Json started = ask(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"start_session","arguments":{"session":"notes"}}})");
  ASSERT_FALSE(started["result"].value("isError", false)) << to_text(started);
  Json got = ask(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_session","arguments":{"session":"notes"}}})");
  EXPECT_EQ(got["result"]["structuredContent"]["transport"], "mcp_stdio") << to_text(got);
  EXPECT_EQ(got["result"]["structuredContent"]["session"], "notes");
  Json ended = ask(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"end_session","arguments":{"session":"notes"}}})");
  EXPECT_FALSE(ended["result"].value("isError", false)) << to_text(ended);
}

}  // namespace
}  // namespace kiv::sdk
