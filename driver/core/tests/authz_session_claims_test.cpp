#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/authorization_inputs.hpp"
#include "kiv/core/authz/session_claims.hpp"

namespace kiv::core {
namespace {

class FakeRegistry : public SessionClaimRegistry {
 public:
  std::mutex& mutex() override { return mu; }
  std::optional<SessionClaimEntry> entry(std::string_view label) override {
    auto it = entries.find(std::string(label));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  bool departed(std::string_view t) override { return departed_ids.count(std::string(t)) != 0; }
  bool run_cleanup(std::string_view label) override {
    ++cleanups;
    if (cleanup_completes) entries[std::string(label)].cleanup_pending = false;
    return cleanup_completes;
  }
  void register_claim(const Claim& c) override {
    claims.push_back(c);
    auto& e = entries[c.label];
    e.state = SessionEntryState::live;
    e.owner = c.transport_session_id;
    e.owner_kind = static_cast<std::uint8_t>(c.kind);
    ++in_flight[c.label];
  }
  void notify_takeover(std::string_view label, std::string_view) override { takeovers.emplace_back(label); }

  std::mutex mu;
  std::map<std::string, SessionClaimEntry> entries;
  std::set<std::string> departed_ids;
  std::map<std::string, int> in_flight;
  std::vector<Claim> claims;
  std::vector<std::string> takeovers;
  bool cleanup_completes = true;
  int cleanups = 0;
};

TEST(SessionClaims, DecisionTable) {
  FakeRegistry r;
  r.entries["live"] = {SessionEntryState::live, "conn:http-1", 3, 0, false};
  r.entries["ending"] = {SessionEntryState::ending, "conn:mcp-1", 2, 0, false};
  r.entries["ended"] = {SessionEntryState::ended, "x", 1, 0, false};
  r.entries["released"] = {SessionEntryState::released, "gone:cli-1", 0, 2, true};
  r.entries["mine"] = {SessionEntryState::released, "me", 1, 1, false};
  r.entries["mine0"] = {SessionEntryState::released, "me", 1, 0, false};
  r.departed_ids = {"gone:cli-1", "left"};
  using D = ClaimDecision;
  struct Case {
    const char* label;
    const char* caller;
    bool strict;
    ClaimOutcome expected;
  };
  const Case cases[] = {
      {"", "me", false, ClaimOutcome::refuse(4)},
      {"default", "me", false, ClaimOutcome::refuse(4)},
      {"new", "me", false, ClaimOutcome::allow(D::new_session)},
      {"live", "conn:http-1", false, ClaimOutcome::allow(D::held)},
      {"live", "me", false, ClaimOutcome::refuse(3)},
      {"ending", "conn:mcp-1", false, ClaimOutcome::refuse(7)},
      {"ending", "me", false, ClaimOutcome::refuse(2)},
      {"ended", "me", false, ClaimOutcome::refuse(4)},
      {"ended", "ended", true, ClaimOutcome::allow(D::take_over)},
      {"released", "me", false, ClaimOutcome::allow(D::take_over)},
      {"released", "me", true, ClaimOutcome::allow(D::take_over)},
      {"mine", "me", false, ClaimOutcome::allow(D::take_over)},
      {"mine0", "me", false, ClaimOutcome::refuse(4)},
      {"mine0", "me", true, ClaimOutcome::allow(D::take_over)},
      {"new", "left", false, ClaimOutcome::refuse(8)},
      {"left", "left", false, ClaimOutcome::allow(D::new_session)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_session_claim(r, c.label, c.caller, c.strict), c.expected) << c.label << " " << c.caller;
  EXPECT_TRUE(session_cleanup_pending(r, "released"));
  EXPECT_FALSE(session_cleanup_pending(r, "live"));
  EXPECT_FALSE(session_cleanup_pending(r, "unknown"));
}

TEST(SessionClaims, EnsureSessionCountsCallsAndTakesOverAfterCleanup) {
  FakeRegistry r;
  SessionClaimRegistry::Claim c;
  c.label = "work";
  c.transport_session_id = "me";
  ASSERT_EQ(ensure_session(r, c).value(), "work");
  ASSERT_EQ(ensure_session(r, c).value(), "work");
  EXPECT_EQ(r.in_flight["work"], 2);
  EXPECT_EQ(r.claims[1].decision, ClaimDecision::held);
  EXPECT_TRUE(r.takeovers.empty());

  r.entries["old"] = {SessionEntryState::released, "gone", 1, 1, true};
  r.departed_ids = {"gone"};
  r.cleanup_completes = false;
  c.label = "old";
  EXPECT_EQ(ensure_session(r, c).error(), kClaimRefusedCleanup);
  r.cleanup_completes = true;
  EXPECT_EQ(ensure_session(r, c).value(), "old");
  EXPECT_EQ(r.takeovers, (std::vector<std::string>{"old"}));
  EXPECT_EQ(r.cleanups, 2);

  FakeRegistry other;
  other.entries["busy"] = {SessionEntryState::live, "x:http-2", 3, 0, false};
  c.label = "busy";
  EXPECT_EQ(ensure_session(other, c).error(), 3);
}

TEST(SessionTransport, KindsAndOwnerRefusal) {
  EXPECT_EQ(transport_kind_of_session_id("a:http-1:cli-2"), TransportKind::mcp_http);
  EXPECT_EQ(transport_kind_of_session_id("a:mcp-1"), TransportKind::mcp_stdio);
  EXPECT_EQ(transport_kind_of_session_id("a:cli-1"), TransportKind::cli);
  EXPECT_EQ(transport_kind_of_session_id("plain"), TransportKind::daemon);
  EXPECT_EQ(transport_family(TransportKind::mcp_http), 2);
  EXPECT_EQ(transport_family(TransportKind::cli), 0);
  auto labelled = check_session_transport_owner(std::string("work"), TransportKind::mcp_http);
  EXPECT_EQ(to_text(*labelled.structured_json()),
            R"({"status":"refused","refusal":{"code":"session_owned_by_other_transport","message":"session 'work' is )"
            R"(live on another connection (mcp_http); make this call from that connection, or use a new session label )"
            R"(here","owner_transport":"mcp_http"}})");
  auto unlabelled = check_session_transport_owner(std::nullopt, TransportKind::cli);
  EXPECT_EQ(unlabelled.first_text()->text,
            "this session is live on another connection (cli); make this call from that connection");
}

TEST(SharedInputProperties, SchemasAndRevisionArgument) {
  Json closed = Json::parse(R"({"type":"object","properties":{"x":{}},"additionalProperties":false})");
  Json open = Json::parse(R"({"type":"object","properties":{"x":{}},"additionalProperties":true})");
  auto patched = add_shared_input_properties("double_click", closed);
  EXPECT_TRUE(patched["properties"].contains("session"));
  EXPECT_TRUE(patched["properties"].contains("ui_tree_revision"));
  EXPECT_FALSE(patched["properties"].contains("target"));
  EXPECT_FALSE(add_shared_input_properties("double_click", open)["properties"].contains("session"));
  Json own = Json::parse(R"({"properties":{"ui_tree_revision":{"type":"string"}}})");
  EXPECT_EQ(add_shared_input_properties("click", own)["properties"]["ui_tree_revision"]["type"], "string");
  Json no_props = Json::parse(R"({"type":"object"})");
  EXPECT_EQ(to_text(add_shared_input_properties("click", no_props)), R"({"type":"object"})");
  EXPECT_FALSE(add_shared_input_properties("move_cursor", closed)["properties"].contains("ui_tree_revision"));

  struct Case {
    const char* args;
    std::optional<std::uint64_t> revision;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ui_tree_revision":0})", 0, nullptr},
      {R"({"ui_tree_revision":18446744073709551615})", UINT64_MAX, nullptr},
      {R"({})", std::nullopt, nullptr},
      {R"({"ui_tree_revision":-1})", std::nullopt, "click: ui_tree_revision must be a non-negative integer, got -1"},
      {R"({"ui_tree_revision":3.0})", std::nullopt, "click: ui_tree_revision must be a non-negative integer, got 3.0"},
      {R"({"ui_tree_revision":"7"})", std::nullopt, "click: ui_tree_revision must be a non-negative integer, got \"7\""},
  };
  for (const auto& c : cases) {
    auto r = read_ui_tree_revision_arg("click", Json::parse(c.args));
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<ToolResult>(r)) << c.args;
      EXPECT_EQ(std::get<ToolResult>(r).first_text()->text, c.error);
      EXPECT_EQ(std::get<ToolResult>(r).structured_json()->at("code"), "invalid_arguments");
    } else if (c.revision) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << c.args;
      EXPECT_EQ(std::get<std::uint64_t>(r), *c.revision);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r)) << c.args;
    }
  }
}

}  // namespace
}  // namespace kiv::core
