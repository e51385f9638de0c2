#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz_test_support.hpp"
#include "gate/capability_stages.hpp"
#include "gate_test_support.hpp"
#include "kiv/core/authz/consent_flow.hpp"
#include "kiv/core/pipeline/call_identity.hpp"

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
    service_for_call_ = service_.get();
    keys_.runtime_prefix = "__kiv_runtime_ab:";
    keys_.session_id = "__kiv_runtime_ab:label";
    keys_.public_session_label = "label";
  }
  ConsentCaller caller() const { return ConsentCaller{"kill_app", &keys_, *keys_.session_id, &auth_, nullptr}; }
  ExactIdentityResult exact(std::string_view capability, std::string_view launch_key = {}) {
    const ExactIdentityConsent params = *exact_identity_consent_of(capability);
    const ConsentCaller who = caller();
    return run_task(obtain_exact_identity_consent(params, service_for_call_, launched_, launch_key, tool_, args_, who));
  }
  std::optional<ToolResult> reprove(std::string_view capability, const Json& approved) {
    const ConsentCaller who = caller();
    return run_task(check_scope_staleness(service_.get(), tool_, capability, args_, who, approved));
  }
  // A grant of the caller's session made straight through the service.
  ProtectedGrant grant(const Json& resource) {
    auto r = run_task(service_->request_protected_consent(resource, 1800s, 28800s, consent_authorization_of(auth_),
                                                          "computer_history", consent_identity_of(caller()), "p", 2));
    return *std::get<ConsentAdmission>(r).grant;
  }
  // The approved identity, or the refusal's message.
  static std::string outcome_text(const ExactIdentityResult& r) {
    if (auto* approved = std::get_if<AnyJson>(&r)) return to_text(approved->get());
    return std::get<ToolResult>(r).first_text()->text;
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ProtectedConsentService> service_;
  ConsentService* service_for_call_ = nullptr;
  LaunchedProcessStore launched_;
  ScriptedTool tool_;
  AuthorizationContext auth_;
  CallSessionKeys keys_;
  Json args_ = Json::object();
};

// In standard mode a process of the driver's own is admitted without
// confirmation and every other one is denied (no provider is installed), so
// the outcome shows the mark the consent service saw.
TEST_F(AuthzConsentFlow, ProcessIdentityIsDriverOwnedOnlyUnderTheCallsLaunchKey) {
  CallSessionKeys unnamed;
  unnamed.runtime_prefix = keys_.runtime_prefix;
  const std::string named = launched_process_key(keys_), anonymous = launched_process_key(unnamed);
  ASSERT_EQ(named, "__kiv_runtime_ab:label");
  const std::string owned = R"({"kind":"process","fingerprint":{"pid":1234},"driver_owned":true})";
  const std::string denied = "confirmation provider failed: adapter 'process_control' is denied in standard mode";
  const char* plain = R"({"kind":"process","fingerprint":{"pid":1234}})";
  const char* self_marked = R"({"kind":"process","fingerprint":{"pid":1234},"driver_owned":true})";
  struct Case {
    const char* identity;
    std::string recorded_under;  // empty: nothing recorded
    std::string launch_key;
    std::string expected;
  };
  const Case cases[] = {
      {plain, named, named, owned},
      {self_marked, named, named, owned},
      // The tool's own mark does not count.
      {self_marked, "", named, denied},
      // Recorded under the public label, not where this call's launches go.
      {plain, "label", named, denied},
      // An unnamed session's launches are under the runtime's anonymous key.
      {plain, anonymous, anonymous, owned},
      {plain, named, anonymous, denied},
      {plain, anonymous, named, denied},
      {R"({"kind":"process","fingerprint":{"pid":1234.0}})", named, named, denied},
      {R"({"kind":"process","fingerprint":[1234,null,null]})", named, named, denied},
      {R"({"kind":"process","fingerprint":{"pid":18446744073709551615}})", named, named, denied},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    launched_.remove_key(named);
    launched_.remove_key(anonymous);
    launched_.remove_key("label");
    if (!c.recorded_under.empty())
      launched_.record_consent_approval(c.recorded_under, ProcessFingerprint{1234, 0, "/bin/app"});
    tool_.identity.identity = AnyJson(Json::parse(c.identity));
    EXPECT_EQ(outcome_text(exact("process_control", c.launch_key)), c.expected) << "case " << i;
  }
  EXPECT_EQ(exact_identity_consent_of("clipboard"), std::nullopt);
}

TEST_F(AuthzConsentFlow, ExactIdentityAndModes) {
  tool_.identity.identity = AnyJson(Json::parse(R"({"kind":"authenticated_browser_tab","tab":"t"})"));
  // Unrestricted without a manifest: nothing is asked.
  auth_.mode = PermissionMode::unrestricted;
  EXPECT_EQ(outcome_text(exact("browser_bound_input")), "null");
  EXPECT_EQ(tool_.identity_calls, 0);
  // With a manifest the identity is asked for and put to consent.
  auth_.manifest = std::make_shared<gate_testing::AnyManifest>();
  EXPECT_EQ(outcome_text(exact("browser_bound_input")), R"({"kind":"authenticated_browser_tab","tab":"t"})");
  EXPECT_EQ(tool_.identity_calls, 1);
}

TEST_F(AuthzConsentFlow, ExactIdentityRefusals) {
  auto refusal = [&] { return to_text(*std::get<ToolResult>(exact("browser_bound_input")).structured_json()); };
  EXPECT_EQ(refusal(),
            R"({"status":"refused","refusal":{"code":"protected_resource_scope_invalid","message":"the concrete tool cannot attest an exact protected resource scope"}})");
  tool_.identity.error = ResourceScopeError{"tab_gone", "the tab closed"};
  EXPECT_EQ(refusal(), R"({"status":"refused","refusal":{"code":"tab_gone","message":"the tab closed"}})");
  tool_.identity.error = ResourceScopeError{std::nullopt, "no tab"};
  EXPECT_EQ(refusal(), R"({"status":"refused","refusal":{"code":"protected_resource_scope_invalid","message":"no tab"}})");
  // A runtime without a consent service: the "no provider" outcome.
  tool_.identity.error.reset();
  tool_.identity.identity = AnyJson(Json::parse(R"({"kind":"authenticated_browser_tab"})"));
  service_for_call_ = nullptr;
  EXPECT_EQ(refusal(),
            R"({"status":"refused","refusal":{"code":"authorization_required","message":"no request-bound confirmation provider is available"}})");
}

TEST_F(AuthzConsentFlow, ReproofRevokesAndRefuses) {
  auto approver = std::make_shared<Approver>();
  service_->set_confirmation_provider(approver);
  const Json history = Json::parse(R"({"kind":"computer_history","operation":"status"})");
  auto first = grant(history);
  // Still the approved resource: proceed.
  EXPECT_FALSE(reprove("computer_history", history));
  tool_.reproof = ResourceScopeError{std::nullopt, "the resource changed"};
  auto stale = reprove("computer_history", history);
  ASSERT_TRUE(stale);
  EXPECT_EQ(to_text(*stale->structured_json()),
            R"({"status":"refused","refusal":{"code":"protected_resource_scope_stale","message":"the resource changed"}})");
  EXPECT_TRUE(first.approval.is_revoked());
  EXPECT_EQ(service_->grant_count(), 0u);
  // The next call is asked afresh.
  grant(history);
  EXPECT_EQ(approver->asked, 2);

  // The driver's ownership mark is not the tool's to prove.
  tool_.reproof = ResourceScopeError{"custom", "gone"};
  auto coded = reprove("process_control", Json::parse(R"({"fingerprint":{"pid":1},"driver_owned":true})"));
  EXPECT_EQ(coded->structured_json()->at("refusal").at("code"), "custom");
  EXPECT_EQ(to_text(*tool_.reproved_with), R"({"fingerprint":{"pid":1}})");

  auth_.mode = PermissionMode::unrestricted;
  tool_.reproved_with.reset();
  EXPECT_FALSE(reprove("process_control", Json::object()));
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
  auto launched = std::make_shared<LaunchedProcessStore>();
  launched->record_consent_approval("s1", ProcessFingerprint{7, 1, "/bin/a"});
  launched->record_consent_approval("s2", ProcessFingerprint{8, 1, "/bin/b"});
  stores.launched = launched;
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
  EXPECT_FALSE(launched->has_consent_approval("s1", 7));
  EXPECT_TRUE(launched->has_consent_approval("s2", 8));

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
  launched.reset();
  observer("s1");
}

}  // namespace
}  // namespace kiv::core
