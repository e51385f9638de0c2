#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kiv/sdk/authorization_host.hpp"
#include "run_task.hpp"

namespace kiv::sdk {
namespace {

namespace asio = boost::asio;

class RecordingCallback final : public AuthorizationCallback {
 public:
  Task<Expected<core::ConfirmationResponse, std::string>> authorize(AuthorizationHostRequest request) override {
    seen.push_back(request);
    if (fail) co_return unexpected(std::string("host said no"));
    co_return core::ConfirmationResponse{"digest-1", core::ConfirmationDecision::approved};
  }
  std::vector<AuthorizationHostRequest> seen;
  bool fail = false;
};

core::ProtectedConsentRequest sample(std::uint8_t risk, core::PermissionMode mode) {
  core::ProtectedConsentRequest r;
  r.nonce = "n";
  r.generation = 7;
  r.daemon_instance = "d";
  r.permission_mode = mode;
  r.user_policy_sha256 = "u";
  r.operation = "clipboard.read";
  r.risk = risk;
  r.public_session = "mail";
  r.transport_session = "t";
  r.resource = AnyJson(*parse_json(R"({"kind":"clipboard","b":1,"a":2})"));
  r.human_summary = "Read the clipboard";
  r.expires_unix_ms = 99;
  return r;
}

Expected<core::ConfirmationResponse, std::string> run(TrustedAuthorizationHost& host,
                                                      const core::ProtectedConsentRequest& request) {
  return testing::run_task(host.confirm_request(request));
}

TEST(AuthorizationHost, ProtocolAndRequestConversion) {
  auto callback = std::make_shared<RecordingCallback>();
  TrustedAuthorizationHost host(callback);
  EXPECT_EQ(host.protocol(), "trusted_sdk_authorization_host_v1");
  EXPECT_EQ(host.provider_id(), "trusted_sdk_authorization_host_v1");
  auto answer = run(host, sample(5, core::PermissionMode::bounded));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_digest, "digest-1");
  ASSERT_EQ(callback->seen.size(), 1u);
  const auto& r = callback->seen[0];
  EXPECT_EQ(to_text(r.to_json()),
            R"({"format":"kiv-driver-authorization-request-v1","nonce":"n","generation":7,"daemon_instance":"d",)"
            R"("permission_mode":"bounded","managed_policy_sha256":null,"user_policy_sha256":"u",)"
            R"("operation":"clipboard.read","risk":"unclassified","public_session":"mail","transport_session":"t",)"
            R"("resource":"{\"kind\":\"clipboard\",\"b\":1,\"a\":2}","human_summary":"Read the clipboard",)"
            R"("expires_unix_ms":99})");
  for (std::uint8_t risk = 0; risk <= 4; ++risk) {
    auto built = build_authorization_host_request(sample(risk, core::PermissionMode::standard));
    EXPECT_EQ(built->risk, "r" + std::to_string(risk));
    EXPECT_EQ(built->permission_mode, "standard");
  }
}

TEST(AuthorizationHost, FailuresAreWorded) {
  auto callback = std::make_shared<RecordingCallback>();
  callback->fail = true;
  TrustedAuthorizationHost host(callback);
  auto answer = run(host, sample(1, core::PermissionMode::standard));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "authorization host failed: host said no");
  auto bad = sample(1, core::PermissionMode::standard);
  bad.resource = AnyJson(Json(std::string("\xff\xfe")));
  auto refused = run(host, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("could not serialize protected resource: ", 0), 0u);
  EXPECT_EQ(callback->seen.size(), 1u);  // the host was not called for it
}

TEST(AuthorizationHost, FailureMessageForAPerson) {
  struct Case {
    std::optional<std::string_view> detail;
    const char* shown;
  } cases[] = {
      {std::nullopt, "fallback"},
      {"not json", "fallback"},
      {R"({"message":"top"})", "top"},
      {R"({"refusal":{"message":"inner"}})", "inner"},
      {R"({"message":"top","refusal":{"message":"inner"}})", "top"},
      {R"({"message":5})", "fallback"},
      {R"({"message":5,"refusal":{"message":"inner"}})", "inner"},
      {R"(["message"])", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_message("fallback", c.detail), c.shown);
}

}  // namespace
}  // namespace kiv::sdk
