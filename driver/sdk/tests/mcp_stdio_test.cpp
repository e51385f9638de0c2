#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/service/skill_resources.hpp"
#include "kiv/sdk/mcp_stdio.hpp"
#include "run_task.hpp"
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

struct Approver final : core::ConfirmationProvider {
  std::string_view provider_id() const override { return "approver"; }
  core::Task<Expected<core::ConfirmationResponse, std::string>> confirm_request(
      const core::ProtectedConsentRequest& request) override {
    co_return core::ConfirmationResponse{request.digest, core::ConfirmationDecision::approved};
  }
};

// A 1x1 grey PNG.
std::vector<std::uint8_t> tiny_png() {
  return {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
          0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00,
          0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81,
          0x77, 0xcd, 0x72, 0xb6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
}

TEST(McpSessionEnd, EndingASessionDropsItsCapturesGrantsAndLaunches) {
  auto runtime = testing::make_test_runtime(false);
  McpServer server(runtime);
  int id = 0;
  auto call = [&](const std::string& tool, const std::string& session) {
    Json message = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", {{"session", session}}}}}};
    auto reply = server.handle_line_sync(to_text(message));
    return reply ? (*parse_json(*reply))["result"] : Json();
  };
  auto service = std::dynamic_pointer_cast<core::ProtectedConsentService>(runtime->core().consent);
  ASSERT_TRUE(service);
  service->set_confirmation_provider(std::make_shared<Approver>());
  auto& captures = *runtime->core().captures;

  // A protected grant asked for by a call of the session.
  auto grant = [&](const std::string& key, const std::string& label) {
    const core::ConsentSessionIdentity identity{key, label, server.transport_identity()};
    const Json resource = {{"kind", "computer_history"}, {"operation", "status"}};
    auto granted = testing::run_task(service->request_protected_consent(resource, std::chrono::seconds(1800),
                                                                        std::chrono::seconds(28800), {},
                                                                        "computer_history", identity, "p", 2));
    return *std::get<core::ConsentAdmission>(granted).grant;
  };
  struct Session {
    std::string key;
    std::string capture;
    core::ProtectedGrant grant;
  };
  auto open = [&](const std::string& label) {
    // A call claims the session; the registry (and every store) knows it
    // under the runtime's namespace.
    call("probe", label);
    Session s;
    s.key = runtime->prefix() + label;
    EXPECT_EQ(runtime->core().sessions->session_label_state(s.key), core::SessionLabelState::active);
    auto capture = captures.register_capture(Json{{"_session_id", s.key}}, tiny_png(), {}, 1, 1, 1, 1, {});
    EXPECT_TRUE(capture);
    s.capture = capture ? *capture : "";
    s.grant = grant(s.key, label);
    // A process launched in the session.
    runtime->core().launched->record_consent_approval(s.key, core::ProcessFingerprint{4242, 1, "/bin/app"});
    return s;
  };
  auto binding = [&](const Session& s) {
    return core::check_capture_binding(captures, Json{{"capture_id", s.capture}, {"_session_id", s.key}})
        .value_or("ok");
  };
  const Session work = open("work"), mail = open("mail");
  ASSERT_EQ(binding(work), "ok");
  ASSERT_EQ(service->grant_count(), 2u);

  Json ended = call("end_session", "work");
  EXPECT_FALSE(ended.value("isError", false)) << to_text(ended);
  EXPECT_EQ(binding(work), "capture_not_found");
  EXPECT_TRUE(work.grant.approval.is_revoked());
  EXPECT_EQ(binding(mail), "ok");
  EXPECT_FALSE(mail.grant.approval.is_revoked());
  EXPECT_EQ(service->grant_count(), 1u);
  auto& launched = *runtime->core().launched;
  EXPECT_FALSE(launched.has_consent_approval(work.key, 4242));
  EXPECT_TRUE(launched.has_consent_approval(mail.key, 4242));

  // The consent service reads the session's standing from the registry: a
  // grant asked for under the ended session serves that call only, while the
  // live session's stored grant is used again.
  EXPECT_EQ(runtime->core().sessions->session_label_state(work.key), core::SessionLabelState::ended);
  (void)grant(work.key, "work");
  EXPECT_EQ(service->grant_count(), 1u);
  EXPECT_EQ(grant(mail.key, "mail").approval.request_digest, mail.grant.approval.request_digest);
  EXPECT_EQ(service->grant_count(), 1u);
}

}  // namespace
}  // namespace kiv::sdk
