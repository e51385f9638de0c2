#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz_test_support.hpp"
#include "kiv/core/authz/consent_stores.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using authz_testing::ManualClock;

TEST(ConsentGrantStore, GrantsMatchByIdTargetAndScope) {
  ConsentGrantStore store;
  EXPECT_FALSE(store.has_consent_approval("k", 1));
  EXPECT_FALSE(store.has_key("k"));
  store.record_consent_approval("k", {1, 7, "scope"});
  EXPECT_TRUE(store.check_consent_grant("k", {1, 7, std::nullopt}));
  EXPECT_TRUE(store.check_consent_grant("k", {1, 7, "scope"}));
  EXPECT_FALSE(store.check_consent_grant("other", {1, 7, "scope"}));
  EXPECT_FALSE(store.check_consent_grant("k", {1, 8, std::nullopt}));
  EXPECT_FALSE(store.has_consent_approval("k", 1));
  EXPECT_FALSE(store.has_key("k"));
  store.record_consent_approval("k", {2, std::nullopt, "a"});
  EXPECT_FALSE(store.check_consent_grant("k", {2, std::nullopt, "b"}));
  EXPECT_FALSE(store.has_key("k"));
}

TEST(ProtectedResourceKey, HashesAdapterAndDescriptorInOrder) {
  auto d = Json::parse(R"({"kind":"window","pid":1})");
  auto e = Json::parse(R"({"pid":1,"kind":"window"})");
  EXPECT_EQ(protected_resource_key("private_observation", d).size(), 64u);
  EXPECT_NE(protected_resource_key("private_observation", d), protected_resource_key("private_observation", e));
  EXPECT_NE(protected_resource_key("private_observation", d), protected_resource_key("desktop_input", d));
}

TEST(PendingConsentTable, ReuseWithinWindowsThenExpire) {
  auto clock = std::make_shared<ManualClock>();
  PendingConsentTable table(clock);
  ConsentCallContext ctx{"session", "a", std::nullopt};
  auto scope = new_consent_scope(ctx, 5, "desktop_input", "key");
  PendingConsent p;
  p.id = "req-1";
  p.answer = new_answer_cell();
  p.created_at = p.last_seen_at = clock->steady_now();
  p.idle_window = 10s;
  p.max_window = 60s;
  p.request_code = 2;
  table.insert(scope, p);
  clock->advance(9s);
  auto reused = table.reuse_pending_consent(scope, p);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->last_seen_at, clock->steady_now());
  PendingConsent other_code = p;
  other_code.request_code = 3;
  clock->advance(1s);
  EXPECT_FALSE(table.reuse_pending_consent(scope, other_code));
  EXPECT_TRUE(p.answer->load());
  EXPECT_EQ(table.size(), 0u);

  table.insert(scope, p);
  p.answer->store(false);
  clock->advance(10s);
  EXPECT_FALSE(table.reuse_pending_consent(scope, p));
  EXPECT_TRUE(p.answer->load());
}

TEST(PendingConsentTable, ClaimRemovesEveryMatchingRequest) {
  PendingConsentTable table;
  ConsentCallContext ctx{"session", std::nullopt, std::nullopt};
  Json d = Json::parse(R"({"kind":"tab"})");
  auto scope = new_consent_scope(ctx, std::nullopt, "browser_bound_input", protected_resource_key("browser_bound_input", d));
  PendingConsent p;
  p.id = "req";
  p.answer = new_answer_cell();
  p.first_value = "v";
  table.insert(scope, p);
  auto claimed = table.claim_pending_consent(ctx, "browser_bound_input", d);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, "req");
  EXPECT_EQ(claimed->first_value, std::optional<std::string>("v"));
  EXPECT_TRUE(claimed->answer->load());
  EXPECT_FALSE(table.claim_pending_consent(ctx, "browser_bound_input", d));
}

TEST(SecurityPromptMark, SetsTheInternalArgument) {
  Json args = Json::object();
  mark_security_prompt_input(false, args);
  EXPECT_EQ(to_text(args), "{}");
  mark_security_prompt_input(true, args);
  EXPECT_EQ(to_text(args), R"({"_security_prompt_input_allowed":true})");
  Json list = Json::array();
  mark_security_prompt_input(true, list);
  EXPECT_EQ(to_text(list), "[]");
}

class FakeEngine : public BrowserGrantEngine {
 public:
  bool release(BrowserGrant& g) override { return g.cleanup_needed; }
  std::optional<std::string> platform_cleanup(std::uint64_t number, std::uint64_t, std::uint8_t) override {
    ++cleanups;
    if (fail_next) {
      fail_next = false;
      return "cleanup of " + std::to_string(number) + " failed";
    }
    return std::nullopt;
  }
  int cleanups = 0;
  bool fail_next = false;
};

TEST(BrowserGrantStore, IssueSupersedeRetainAndEnd) {
  auto clock = std::make_shared<ManualClock>();
  BrowserGrantStore store(clock);
  auto first = store.issue_browser_grant("label", std::nullopt, 9, {}, false, PermissionMode::bounded);
  auto second = store.issue_browser_grant("label", std::nullopt, 9, {}, true, std::nullopt);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(first.mode, PermissionMode::bounded);
  EXPECT_EQ(second.key.second_label, "label");
  auto retired = store.retired();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].state, BrowserGrantState::superseded);
  EXPECT_TRUE(store.grant_retention_probe({1}, clock->steady_now() + 1800s));
  EXPECT_FALSE(store.grant_retention_probe({1}, clock->steady_now() + 1801s));

  FakeEngine engine;
  engine.fail_next = true;
  auto end = store.end_session_browser_grants("label", engine);
  EXPECT_EQ(end.error, std::optional<std::string>("cleanup of 9 failed"));
  EXPECT_FALSE(store.live_grant(second.key));
  auto again = store.end_session_browser_grants("label", engine);
  EXPECT_EQ(again.error, std::nullopt);
  EXPECT_EQ(engine.cleanups, 2);
  auto third = store.end_session_browser_grants("label", engine);
  EXPECT_EQ(engine.cleanups, 2);
  EXPECT_TRUE(third.taken.empty());
}

}  // namespace
}  // namespace kiv::core
