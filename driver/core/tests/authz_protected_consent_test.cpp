#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "authz_test_support.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using authz_testing::ManualClock;
using authz_testing::run_task;

// Answers with a scripted decision; can tamper with the digest, advance the
// clock while "the person decides", or never answer.
class ScriptedProvider : public ConfirmationProvider {
 public:
  std::string_view provider_id() const override { return "scripted_provider"; }
  Task<Expected<ConfirmationResponse, std::string>> confirm_request(const ProtectedConsentRequest& request) override {
    requests.push_back(request);
    if (clock && delay.count() > 0) clock->advance(delay);
    if (hang) {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (failure) co_return Expected<ConfirmationResponse, std::string>(unexpected(*failure));
    std::string digest = request.digest;
    if (tamper) digest.back() = digest.back() == '0' ? '1' : '0';
    co_return ConfirmationResponse{digest, decision};
  }
  std::vector<ProtectedConsentRequest> requests;
  ConfirmationDecision decision = ConfirmationDecision::approved;
  std::optional<std::string> failure;
  bool tamper = false;
  bool hang = false;
  std::shared_ptr<ManualClock> clock;
  std::chrono::nanoseconds delay{0};
};

// A sleeper that "waits" no time, so a hanging provider loses the race.
ConsentSleeper instant_sleeper() {
  return [](std::chrono::milliseconds) -> Task<void> { co_return; };
}

// A sleeper that never wins.
ConsentSleeper endless_sleeper() {
  return [](std::chrono::milliseconds) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  };
}

std::string code_text(const ProtectedConsentResult& r) {
  if (std::holds_alternative<ConsentAdmission>(r)) return std::get<ConsentAdmission>(r).grant ? "granted" : "admitted";
  return "refused";
}

// Parameters by value: the coroutine outlives the caller's loop iteration.
Task<void> ask_once(ProtectedConsentService* svc, Json resource, ConsentSessionIdentity id,
                    std::vector<std::string>* codes) {
  auto r = co_await svc->request_protected_consent(resource, 1800s, 28800s, {}, "computer_history", id, "p", 2);
  codes->push_back(code_text(r));
}

class AuthzProtectedConsent : public ::testing::Test {
 protected:
  AuthzProtectedConsent() {
    ProtectedConsentService::Options o;
    o.daemon_instance = "daemon-1";
    o.clock = clock_;
    o.sleeper = endless_sleeper();
    o.label_standing = [this](std::string_view) { return standing_; };
    service_ = std::make_unique<ProtectedConsentService>(std::move(o));
    provider_->clock = clock_;
  }
  ProtectedConsentResult ask(const std::string& adapter, const Json& resource, const ConsentAuthorization& auth,
                             std::chrono::seconds idle = 1800s, std::chrono::seconds absolute = 28800s) {
    auto* svc = service_.get();
    auto task = svc->request_protected_consent(resource, idle, absolute, auth, adapter, identity_,
                                               "Allow Kiv to read encrypted Computer History metadata", 2);
    return run_task(std::move(task));
  }
  static std::string code_of(const ProtectedConsentResult& r) {
    if (std::holds_alternative<ConsentAdmission>(r)) return std::get<ConsentAdmission>(r).grant ? "granted" : "admitted";
    auto result = authorization_refusal(std::get<AuthorizationOutcome>(r));
    return result.structured_json()->at("refusal").at("code").get<std::string>() + ": " +
           result.structured_json()->at("refusal").at("message").get<std::string>();
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<ProtectedConsentService> service_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  LabelStandingInfo standing_{LabelStanding::active, 4};
  ConsentSessionIdentity identity_{"session-key", "label", "transport"};
  const Json history_ = Json::parse(R"({"kind":"computer_history","operation":"query"})");
};

TEST_F(AuthzProtectedConsent, NoProviderRefusesWithoutTouchingTheStore) {
  EXPECT_EQ(code_of(ask("computer_history", history_, {})),
            "authorization_required: no request-bound confirmation provider is available");
  EXPECT_EQ(service_->grant_count(), 0u);
}

TEST_F(AuthzProtectedConsent, ModeRulesBeforeAnyConfirmation) {
  service_->set_confirmation_provider(provider_);
  ConsentAuthorization standard, bounded, unrestricted;
  bounded.mode = PermissionMode::bounded;
  unrestricted.mode = PermissionMode::unrestricted;
  struct Case {
    const char* adapter;
    std::string resource;
    ConsentAuthorization* auth;
    const char* expected;
  };
  const Case cases[] = {
      {"no_such_adapter", "{}", &standard,
       "authorization_host_failed: confirmation provider failed: protected resource adapter 'no_such_adapter' is not "
       "registered"},
      {"desktop_input", R"({"kind":"window_input"})", &standard, "admitted"},
      {"desktop_input", R"({"kind":"window_input"})", &bounded,
       "bounded_resource_outside_manifest: protected resource is outside the capability manifest: bounded mode has no "
       "approved capability manifest"},
      {"process_control", R"({"kind":"process","driver_owned":true})", &standard, "admitted"},
      {"process_control", R"({"kind":"process","driver_owned":"true"})", &standard,
       "authorization_host_failed: confirmation provider failed: adapter 'process_control' is denied in standard mode"},
      {"devices", "{}", &unrestricted,
       "authorization_host_failed: confirmation provider failed: adapter 'devices' is denied in unrestricted mode"},
      {"os_permission_prompt", "{}", &unrestricted,
       "authorization_host_failed: confirmation provider failed: adapter 'os_permission_prompt' is denied in "
       "unrestricted mode"},
      {"browser_unbounded_script", "{}", &unrestricted, "admitted"},
      {"computer_history", history_.dump(), &unrestricted, "admitted"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(ask(c.adapter, Json::parse(c.resource), *c.auth)), c.expected) << c.adapter;
  EXPECT_TRUE(provider_->requests.empty());
}

TEST_F(AuthzProtectedConsent, ManifestChecksRunInEveryMode) {
  authz_testing::TempDir dir;
  auto m = load_capability_manifest(
      dir.write("m.yaml", "version: 3\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [page]}\n"
                          "resources:\n  computer_history:\n    operations: [status]\n"),
      *clock_);
  ASSERT_TRUE(m) << m.error();
  ConsentAuthorization bounded;
  bounded.mode = PermissionMode::bounded;
  bounded.manifest = *m;
  EXPECT_EQ(code_of(ask("computer_history", Json::parse(R"({"kind":"computer_history","operation":"status"})"), bounded)),
            "admitted");
  EXPECT_EQ(code_of(ask("computer_history", history_, bounded)),
            "bounded_resource_outside_manifest: protected resource is outside the capability manifest: computer "
            "history operation 'query' is outside the capability manifest");
  EXPECT_EQ(code_of(ask("browser_unbounded_script", Json::parse(R"({"kind":"page"})"), bounded)),
            "bounded_resource_outside_manifest: protected resource is outside the capability manifest: "
            "browser_unbounded_script resource kind 'page' is outside the capability manifest");
}

TEST_F(AuthzProtectedConsent, RequestSerialisationAndDigest) {
  service_->set_confirmation_provider(provider_);
  standing_ = {LabelStanding::absent, 0};
  identity_.public_label.reset();
  ASSERT_EQ(code_of(ask("computer_history", history_, {})), "granted");
  ASSERT_EQ(provider_->requests.size(), 1u);
  const auto& req = provider_->requests[0];
  std::string text = to_text(req.to_json());
  const std::string head = R"({"schema":"kiv-protected-consent-request-v1","nonce":")";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(req.nonce.size(), 36u);
  EXPECT_EQ(req.nonce[14], '4');
  const std::string tail =
      R"(","generation":0,"daemon_instance":"daemon-1","permission_mode":"standard",)"
      R"("managed_policy_sha256":null,"user_policy_sha256":null,"operation":"computer_history","risk_class":"r2",)"
      R"("public_session":"compatibility","transport_session":"compatibility",)"
      R"("resource":{"kind":"computer_history","operation":"query"},)"
      R"("human_summary":"Allow Kiv to read encrypted Computer History metadata","expires_unix_ms":)" +
      std::to_string(unix_millis(*clock_) + 120000) + "}";
  EXPECT_EQ(text.substr(head.size() + 36), tail);
  EXPECT_EQ(req.digest, build_protected_consent_request(req));
  // The digest is SHA-256 of exactly this text.
  authz_testing::TempDir dir;
  std::string f = dir.write("req.json", text);
  ASSERT_EQ(std::system(("sha256sum " + f + " > " + f + ".sum").c_str()), 0);
  std::ifstream sum(f + ".sum");
  std::string hex;
  sum >> hex;
  EXPECT_EQ(req.digest, hex);

  // A second request differs in nonce, generation and expiry, so its digest differs.
  ASSERT_EQ(code_of(ask("computer_history", Json::parse(R"({"kind":"computer_history","operation":"status"})"), {})),
            "granted");
  ASSERT_EQ(provider_->requests.size(), 2u);
  EXPECT_EQ(provider_->requests[1].generation, 1u);
  EXPECT_NE(provider_->requests[1].digest, req.digest);
}

TEST_F(AuthzProtectedConsent, BoundSessionsNameTheRequest) {
  service_->set_confirmation_provider(provider_);
  ConsentAuthorization auth;
  auth.bound_public_session = "bound-public";
  auth.managed_policy_digest = std::string(64, 'a');
  ask("computer_history", history_, auth);
  ASSERT_EQ(provider_->requests.size(), 1u);
  EXPECT_EQ(provider_->requests[0].public_session, "bound-public");
  EXPECT_EQ(provider_->requests[0].transport_session, "bound-public");
  EXPECT_EQ(provider_->requests[0].managed_policy_sha256, std::optional<std::string>(std::string(64, 'a')));
}

TEST_F(AuthzProtectedConsent, GrantsAreReusedUntilIdleOldOrChanged) {
  service_->set_confirmation_provider(provider_);
  ASSERT_EQ(code_of(ask("computer_history", history_, {})), "granted");
  clock_->advance(1799s);
  ASSERT_EQ(code_of(ask("computer_history", history_, {})), "granted");
  EXPECT_EQ(provider_->requests.size(), 1u);
  clock_->advance(1800s);  // idle for the whole idle timeout
  ASSERT_EQ(code_of(ask("computer_history", history_, {})), "granted");
  EXPECT_EQ(provider_->requests.size(), 2u);
  ConsentAuthorization other_policy;
  other_policy.user_policy_digest = "changed";
  ASSERT_EQ(code_of(ask("computer_history", history_, other_policy)), "granted");
  EXPECT_EQ(provider_->requests.size(), 3u);
  for (int i = 0; i < 16; ++i) {
    clock_->advance(1799s);
    ask("computer_history", history_, other_policy);
  }
  EXPECT_EQ(provider_->requests.size(), 3u);
  clock_->advance(1799s);  // now older than 28800 s
  ask("computer_history", history_, other_policy);
  EXPECT_EQ(provider_->requests.size(), 4u);
}

TEST_F(AuthzProtectedConsent, InactiveLabelsGetOneShotGrants) {
  service_->set_confirmation_provider(provider_);
  standing_ = {LabelStanding::inactive_ended, 1};
  ASSERT_EQ(code_of(ask("computer_history", history_, {})), "granted");
  ASSERT_EQ(code_of(ask("computer_history", history_, {})), "granted");
  EXPECT_EQ(provider_->requests.size(), 2u);
  EXPECT_EQ(service_->grant_count(), 0u);
}

TEST_F(AuthzProtectedConsent, LabelChangingWhileTheHostAnswersCancels) {
  service_->set_confirmation_provider(provider_);
  provider_->delay = 1s;
  auto* self = this;
  ProtectedConsentService::Options o;
  o.daemon_instance = "d";
  o.clock = clock_;
  o.sleeper = endless_sleeper();
  int calls = 0;
  o.label_standing = [self, &calls](std::string_view) {
    ++calls;
    return calls >= 3 ? LabelStandingInfo{LabelStanding::active, 5} : self->standing_;
  };
  service_ = std::make_unique<ProtectedConsentService>(std::move(o));
  service_->set_confirmation_provider(provider_);
  EXPECT_EQ(code_of(ask("computer_history", history_, {})), "authorization_canceled: confirmation was canceled");
  EXPECT_EQ(service_->grant_count(), 0u);
}

TEST_F(AuthzProtectedConsent, ProviderAnswersAndFailures) {
  service_->set_confirmation_provider(provider_);
  provider_->decision = ConfirmationDecision::declined;
  EXPECT_EQ(code_of(ask("computer_history", history_, {})), "authorization_declined: confirmation was declined");
  provider_->decision = ConfirmationDecision::canceled;
  EXPECT_EQ(code_of(ask("computer_history", history_, {})), "authorization_canceled: confirmation was canceled");
  provider_->decision = ConfirmationDecision::approved;
  provider_->tamper = true;
  EXPECT_EQ(code_of(ask("computer_history", history_, {})),
            "authorization_scope_mismatch: confirmation response did not match the exact request digest");
  provider_->tamper = false;
  provider_->failure = "host went away";
  EXPECT_EQ(code_of(ask("computer_history", history_, {})),
            "authorization_host_failed: confirmation provider failed: host went away");
  provider_->failure.reset();
  provider_->delay = 121s;
  EXPECT_EQ(code_of(ask("computer_history", history_, {})),
            "authorization_expired: confirmation expired before activation");
  EXPECT_EQ(service_->grant_count(), 0u);
}

TEST_F(AuthzProtectedConsent, ProviderThatNeverAnswersTimesOut) {
  ProtectedConsentService::Options o;
  o.daemon_instance = "d";
  o.clock = clock_;
  o.sleeper = instant_sleeper();
  service_ = std::make_unique<ProtectedConsentService>(std::move(o));
  provider_->hang = true;
  service_->set_confirmation_provider(provider_);
  EXPECT_EQ(code_of(ask("computer_history", history_, {})),
            "authorization_host_failed: confirmation provider failed: request timed out");
}

TEST_F(AuthzProtectedConsent, RevokedGrantsAreNotReused) {
  service_->set_confirmation_provider(provider_);
  auto first = ask("computer_history", history_, {});
  ASSERT_TRUE(std::get<ConsentAdmission>(first).grant);
  auto approval = service_->revoke_protected_grants(identity_, "computer_history", history_);
  ASSERT_TRUE(approval);
  EXPECT_TRUE(std::get<ConsentAdmission>(first).grant->approval.is_revoked());
  ask("computer_history", history_, {});
  EXPECT_EQ(provider_->requests.size(), 2u);
  // A session's grants are found by its session key, not by the public
  // label alone.
  EXPECT_TRUE(service_->revoke_label_grants("label").empty());
  auto label_grants = service_->revoke_label_grants("session-key");
  EXPECT_EQ(label_grants.size(), 1u);
  EXPECT_EQ(service_->grant_count(), 0u);
}

TEST_F(AuthzProtectedConsent, DroppingTheServiceRevokesItsGrants) {
  service_->set_confirmation_provider(provider_);
  auto first = ask("computer_history", history_, {});
  auto grant = *std::get<ConsentAdmission>(first).grant;
  EXPECT_FALSE(grant.approval.is_revoked());
  service_.reset();
  EXPECT_TRUE(grant.approval.is_revoked());
}

TEST_F(AuthzProtectedConsent, TwoCallsForOneKeyAskTheHostOnce) {
  service_->set_confirmation_provider(provider_);
  boost::asio::io_context io;
  std::vector<std::string> codes;
  auto* svc = service_.get();
  for (int i = 0; i < 2; ++i) boost::asio::co_spawn(io, ask_once(svc, history_, identity_, &codes), boost::asio::detached);
  io.run();
  EXPECT_EQ(codes, (std::vector<std::string>{"granted", "granted"}));
  EXPECT_EQ(provider_->requests.size(), 1u);
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

TEST(LabelStandingFromRegistry, ReadsStateAndGeneration) {
  auto registry = std::make_shared<SessionRegistry>();
  {
    std::lock_guard lock(registry->mutex());
    registry->slots["live"].state = SessionState::active;
    registry->slots["live"].generation = 3;
    registry->slots["closing"].state = SessionState::closing;
    registry->slots["gone"].state = SessionState::ended;
  }
  auto standing = label_standing_from(registry);
  EXPECT_EQ(standing("live"), (LabelStandingInfo{LabelStanding::active, 3}));
  EXPECT_EQ(standing("closing").standing, LabelStanding::inactive_ending);
  EXPECT_EQ(standing("gone").standing, LabelStanding::inactive_ended);
  EXPECT_EQ(standing("unknown"), LabelStandingInfo{});
}

}  // namespace
}  // namespace kiv::core
