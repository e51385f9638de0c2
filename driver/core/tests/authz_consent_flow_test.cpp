#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz_test_support.hpp"
#include "kiv/core/authz/consent_flow.hpp"
#include "kiv/core/call_identity.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using authz_testing::ManualClock;
using authz_testing::run_task;

TEST(ProcessFingerprint, ReadForms) {
  struct Case {
    const char* json;
    const char* expected;  // written form, or the error
  };
  const Case cases[] = {
      {R"({"pid":-5,"extra":1})", R"({"pid":-5,"start_time":null,"executable":null})"},
      {R"({"pid":7,"start_time":18446744073709551615,"executable":"/bin/x"})",
       R"({"pid":7,"start_time":18446744073709551615,"executable":"/bin/x"})"},
      {R"([42, null, "/usr/bin/app"])", R"({"pid":42,"start_time":null,"executable":"/usr/bin/app"})"},
      {R"({"pid":1,"start_time":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"pid":1,"start_time":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"pid":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"pid":1,"executable":3})", "invalid type: integer `3`, expected a string"},
      {R"({"start_time":1})", "missing field `pid`"},
      {R"([42, null])", "invalid length 2, expected struct ProcessFingerprint with 3 elements"},
      {R"("pid")", "invalid type: string \"pid\", expected struct ProcessFingerprint"},
  };
  for (const auto& c : cases) {
    auto r = read_process_fingerprint(Json::parse(c.json));
    EXPECT_EQ(r ? to_text(process_fingerprint_to_json(*r)) : r.error(), c.expected) << c.json;
  }
}

// Only a fingerprint with its start time proves a recorded process: a pid
// alone may have been reused.
TEST(ProcessFingerprint, LaunchedProcessesNeedAKnownStartTime) {
  LaunchedProcessStore store;
  store.record_consent_approval("k", {7, 3, "/bin/a"});
  store.record_consent_approval("k", {8, std::nullopt, std::nullopt});
  EXPECT_FALSE(store.check_consent_grant("k", {7, std::nullopt, "/bin/a"}));
  EXPECT_FALSE(store.check_consent_grant("k", {8, std::nullopt, std::nullopt}));
  EXPECT_TRUE(store.has_consent_approval("k", 8));
  EXPECT_TRUE(store.check_consent_grant("k", {7, 3, "/bin/a"}));  // the unknown one removed nothing
  EXPECT_FALSE(store.check_consent_grant("k", {7, 4, "/bin/a"}));  // the pid names another process now
  EXPECT_FALSE(store.check_consent_grant("k", {7, 3, "/bin/a"}));  // and its old record is gone
}

// A tool whose identity and re-proof answers are scripted.
class ScriptedTool : public DriverTool {
 public:
  const ToolDescriptor& definition() const override { return descriptor; }
  Task<ResourceIdentity> protected_resource_identity(std::string_view, const Json&) override {
    ++identity_calls;
    co_return identity;
  }
  Task<std::optional<ResourceScopeError>> reprove_protected_resource(std::string_view, const Json&,
                                                                    const Json& approved) override {
    reproved_with = approved;
    co_return reproof;
  }
  Task<ToolResult> call(const Json&, const CallContext&) override { co_return ToolResult{}; }
  ToolDescriptor descriptor;
  ResourceIdentity identity;
  std::optional<ResourceScopeError> reproof;
  std::optional<Json> reproved_with;
  int identity_calls = 0;
};

struct Approver : ConfirmationProvider {
  std::string_view provider_id() const override { return "approver"; }
  Task<Expected<ConfirmationResponse, std::string>> confirm_request(const ProtectedConsentRequest& r) override {
    ++asked;
    co_return ConfirmationResponse{r.digest, ConfirmationDecision::approved};
  }
  int asked = 0;
};

class AuthzConsentFlow : public ::testing::Test {
 protected:
  AuthzConsentFlow() {
    ProtectedConsentService::Options o;
    o.daemon_instance = "d";
    o.clock = clock_;
    service_ = std::make_shared<ProtectedConsentService>(std::move(o));
  }
  ExactIdentityResult exact(std::string_view capability, const ConsentAuthorization& auth) {
    auto params = *exact_identity_consent_of(capability);
    auto task = obtain_exact_identity_consent(params, *service_, launched_, tool_, Json::object(), auth, identity_);
    return run_task(std::move(task));
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ProtectedConsentService> service_;
  LaunchedProcessStore launched_;
  ScriptedTool tool_;
  ConsentSessionIdentity identity_{"key", "label", std::nullopt};
};

TEST_F(AuthzConsentFlow, ExactIdentityMarksDriverOwnedProcesses) {
  tool_.identity.identity = AnyJson(Json::parse(R"({"kind":"process","fingerprint":{"pid":1234},"driver_owned":true})"));
  // Not launched under this label: the tool's own mark is replaced, and
  // process control is denied in standard mode.
  auto denied = exact("process_control", {});
  ASSERT_TRUE(std::holds_alternative<ToolResult>(denied));
  EXPECT_EQ(std::get<ToolResult>(denied).first_text()->text,
            "confirmation provider failed: adapter 'process_control' is denied in standard mode");
  launched_.record_consent_approval("label", ProcessFingerprint{1234, 0, "/bin/app"});
  auto admitted = exact("process_control", {});
  ASSERT_TRUE(std::holds_alternative<AnyJson>(admitted));
  EXPECT_EQ(to_text(std::get<AnyJson>(admitted).get()),
            R"({"kind":"process","fingerprint":{"pid":1234},"driver_owned":true})");
  identity_.public_label.reset();
  auto unlabeled = exact("process_control", {});
  ASSERT_TRUE(std::holds_alternative<ToolResult>(unlabeled));
}

TEST_F(AuthzConsentFlow, ExactIdentitySkippedInUnrestrictedModeWithoutManifest) {
  ConsentAuthorization unrestricted;
  unrestricted.mode = PermissionMode::unrestricted;
  auto r = exact("browser_bound_input", unrestricted);
  ASSERT_TRUE(std::holds_alternative<AnyJson>(r));
  EXPECT_TRUE(std::get<AnyJson>(r).get().is_null());
  EXPECT_EQ(tool_.identity_calls, 0);
}

TEST_F(AuthzConsentFlow, ExactIdentityRefusals) {
  auto none = exact("browser_bound_input", {});
  ASSERT_TRUE(std::holds_alternative<ToolResult>(none));
  EXPECT_EQ(to_text(*std::get<ToolResult>(none).structured_json()),
            R"({"status":"refused","refusal":{"code":"protected_resource_scope_invalid","message":"the concrete tool cannot attest an exact protected resource scope"}})");
  tool_.identity.error = ResourceScopeError{"tab_gone", "the tab closed"};
  auto coded = exact("browser_bound_input", {});
  EXPECT_EQ(std::get<ToolResult>(coded).structured_json()->at("refusal").at("code"), "tab_gone");
  tool_.identity.error = ResourceScopeError{std::nullopt, "no tab"};
  auto uncoded = exact("browser_bound_input", {});
  EXPECT_EQ(std::get<ToolResult>(uncoded).structured_json()->at("refusal").at("code"),
            "protected_resource_scope_invalid");
  EXPECT_EQ(exact_identity_consent_of("clipboard"), std::nullopt);
}

TEST_F(AuthzConsentFlow, ReproofRevokesAndRefuses) {
  auto approver = std::make_shared<Approver>();
  service_->set_confirmation_provider(approver);
  const Json history = Json::parse(R"({"kind":"computer_history","operation":"status"})");
  auto consent = run_task(service_->request_protected_consent(history, 1800s, 28800s, {}, "computer_history",
                                                              identity_, "p", 2));
  auto grant = *std::get<ConsentAdmission>(consent).grant;
  // Still the approved resource: proceed.
  auto ok = run_task(check_scope_staleness(*service_, tool_, "computer_history", Json::object(), {}, identity_, history));
  EXPECT_FALSE(ok);
  tool_.reproof = ResourceScopeError{std::nullopt, "the resource changed"};
  auto stale = run_task(check_scope_staleness(*service_, tool_, "computer_history", Json::object(), {}, identity_, history));
  ASSERT_TRUE(stale);
  EXPECT_EQ(to_text(*stale->structured_json()),
            R"({"status":"refused","refusal":{"code":"protected_resource_scope_stale","message":"the resource changed"}})");
  EXPECT_TRUE(grant.approval.is_revoked());
  EXPECT_EQ(service_->grant_count(), 0u);
  run_task(service_->request_protected_consent(history, 1800s, 28800s, {}, "computer_history", identity_, "p", 2));
  EXPECT_EQ(approver->asked, 2);

  tool_.reproof = ResourceScopeError{"custom", "gone"};
  auto coded = run_task(check_scope_staleness(*service_, tool_, "process_control", Json::object(), {}, identity_,
                                              Json::parse(R"({"fingerprint":{"pid":1},"driver_owned":true})")));
  EXPECT_EQ(coded->structured_json()->at("refusal").at("code"), "custom");
  EXPECT_EQ(to_text(*tool_.reproved_with), R"({"fingerprint":{"pid":1}})");

  ConsentAuthorization unrestricted;
  unrestricted.mode = PermissionMode::unrestricted;
  tool_.reproved_with.reset();
  EXPECT_FALSE(run_task(check_scope_staleness(*service_, tool_, "process_control", Json::object(), unrestricted,
                                              identity_, Json::object())));
  EXPECT_FALSE(tool_.reproved_with);
}

TEST_F(AuthzConsentFlow, SessionStateObserverClearsTheLabel) {
  auto approver = std::make_shared<Approver>();
  service_->set_confirmation_provider(approver);
  auto grants = std::make_shared<ConsentGrantStore>();
  grants->record_consent_approval("s1", {1, std::nullopt, std::nullopt});
  grants->record_consent_approval("s2", {1, std::nullopt, std::nullopt});
  auto captures = *CaptureRegistry::create({});
  captures->enter_session_call("s1");
  update_marked_cursor_sessions(true, Json{{"session", "s1"}});

  // Two resources under s1's label, the same resource under s2, and a call
  // of s1 that had no public label.
  const Json a = Json::parse(R"({"kind":"computer_history","operation":"status"})");
  const Json b = Json::parse(R"({"kind":"computer_history","operation":"query"})");
  const ConsentSessionIdentity s1{"s1", "work", std::nullopt}, s2{"s2", "mail", std::nullopt},
      unlabeled{"s1", std::nullopt, std::nullopt};
  auto grant = [&](const Json& resource, const ConsentSessionIdentity& who) {
    auto r = run_task(service_->request_protected_consent(resource, 1800s, 28800s, {}, "computer_history", who, "p", 2));
    return *std::get<ConsentAdmission>(r).grant;
  };
  auto ga = grant(a, s1), gb = grant(b, s1), gother = grant(a, s2), gunlabeled = grant(b, unlabeled);
  ASSERT_EQ(service_->grant_count(), 4u);

  bool keep = false;
  SessionTeardownStores stores;
  stores.consent_grants = grants;
  stores.keeps_consent = [&](std::string_view) { return keep; };
  stores.captures = captures;
  stores.consent_service = service_;
  auto observer = session_state_observer(stores);

  observer("s1");
  EXPECT_FALSE(cursor_session_marked("s1"));
  EXPECT_FALSE(grants->has_key("s1"));
  EXPECT_TRUE(grants->has_key("s2"));
  EXPECT_EQ(captures->enter_session_call("s1")->generation, 2u);
  EXPECT_TRUE(ga.approval.is_revoked());
  EXPECT_TRUE(gb.approval.is_revoked());
  EXPECT_FALSE(gother.approval.is_revoked());
  EXPECT_FALSE(gunlabeled.approval.is_revoked());
  EXPECT_EQ(service_->grant_count(), 2u);

  // An entry that keeps its consents keeps them in the grant store; its
  // protected grants go all the same.
  keep = true;
  observer("s2");
  EXPECT_TRUE(grants->has_key("s2"));
  EXPECT_TRUE(gother.approval.is_revoked());
  EXPECT_EQ(service_->grant_count(), 1u);

  // Stores that are gone are skipped.
  grants.reset();
  captures.reset();
  service_.reset();
  observer("s1");
}

}  // namespace
}  // namespace kiv::core
