#include "kiv/core/sessions/session_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/session_capture_scope.hpp"
#include "kiv/core/pipeline/session_lease.hpp"
#include "sessions_test_support.hpp"

namespace kiv::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ManualClock;

Json J(const std::string& text) { return *parse_json(text); }

struct SessionTools : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>(clock);
  std::vector<std::string> hooks_run;
  std::vector<std::string> started;

  void SetUp() override {
    registry->add_end_hook("session_state", [this](const std::string& l) {
      hooks_run.push_back(l);
      return std::optional<std::string>{};
    });
    registry->add_start_observer([this](const std::string& l) { started.push_back(l); });
    registry->add_cursor_state_source([](const std::string& l) { return l.find("cursor") != std::string::npos; });
  }
  void TearDown() override {
    // Capture scope bindings are process-wide.
    for (const auto& [label, slot] : registry->slots) forget_session_capture_policy(label);
  }

  ToolResult start(const std::string& args) { return start_session_call(*registry, J(args)); }
  ToolResult get(const std::string& args) { return get_session_call(*registry, J(args)); }
  ToolResult list(const std::string& args) { return list_sessions_call(*registry, J(args)); }
  ToolResult end(const std::string& args) { return end_session_call(*registry, J(args)); }

  static std::string text(const ToolResult& r) { return r.first_text() ? r.first_text()->text : ""; }
  static std::string structured(const ToolResult& r) { return r.structured ? to_text(r.structured->get()) : "none"; }
};

TEST_F(SessionTools, StartGetListEndList) {
  const std::string conn = R"("_transport_session_id":"conn:mcp-7")";
  auto s = start(R"({"session":"job","_public_session_label":"job",)" + conn + "}");
  EXPECT_FALSE(s.error());
  EXPECT_EQ(text(s), "✅ Session 'job' is active.");
  EXPECT_EQ(structured(s), R"({"session":"job","capture_scope":"auto","effective_scope":"window",)"
                           R"("desktop_capture_authorized":false,"desktop_unlocked":false,"active":true,"revived":false})");

  clock->advance(milliseconds(2500));
  auto g = get(R"({"session":"job",)" + conn + "}");
  EXPECT_FALSE(g.error());
  EXPECT_EQ(text(g), "Session is active.");
  EXPECT_EQ(structured(g), R"({"session":"job","implicit":false,"state":"active","client_kind":"mcp",)"
                           R"("transport":"mcp_stdio","cursor_visible":false,"recording_active":false,)"
                           R"("idle_seconds":2,"expires_in_seconds":297})");

  auto l = list("{" + conn + "}");
  EXPECT_EQ(text(l), "1 visible session(s).");
  EXPECT_EQ(structured(l), R"({"sessions":[{"session":"job","implicit":false,"state":"active","client_kind":"mcp",)"
                           R"("transport":"mcp_stdio","cursor_visible":false,"recording_active":false,)"
                           R"("idle_seconds":2,"expires_in_seconds":297}],"next_cursor":null})");

  auto e = end(R"({"session":"job","_public_session_label":"job",)" + conn + "}");
  EXPECT_FALSE(e.error());
  EXPECT_EQ(text(e), "✅ Session 'job' ended.");
  EXPECT_EQ(structured(e), R"({"session":"job","active":false})");
  EXPECT_EQ(hooks_run, std::vector<std::string>{"job"});

  auto after = list("{" + conn + "}");
  EXPECT_EQ(text(after), "0 visible session(s).");
  EXPECT_EQ(structured(after), R"({"sessions":[],"next_cursor":null})");
  auto gone = get(R"({"session":"job",)" + conn + "}");
  EXPECT_EQ(text(gone), "session is not visible to this transport");
  EXPECT_EQ(structured(gone), R"({"code":"session_not_started"})");
}

TEST_F(SessionTools, StartSessionRefusals) {
  struct Case {
    std::string args;
    std::string text;
    std::string structured;
  };
  const std::string styles = "signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic";
  for (const Case& c : std::vector<Case>{
           {R"({"capture_scope":"bogus"})",
            "start_session requires an authenticated transport lease or a non-empty `session` label.", "none"},
           {R"({"session":"default"})",
            "start_session requires an authenticated transport lease or a non-empty `session` label.", "none"},
           {R"({"session":"r","capture_scope":null})", "start_session.capture_scope must be one of: auto, window, desktop.",
            R"({"code":"invalid_capture_scope"})"},
           {R"({"session":"r","capture_scope":"Desktop"})",
            "invalid capture_scope 'Desktop'; expected auto, window, or desktop",
            R"({"code":"invalid_capture_scope","capture_scope":"Desktop"})"},
           {R"({"session":"r","cursor_motion":5})", "start_session.cursor_motion must be an object.",
            R"({"code":"invalid_cursor_motion"})"},
           {R"({"session":"r","cursor_motion":{"style":"swoosh"}})",
            "invalid cursor_motion.style \"swoosh\"; expected one of " + styles, R"({"code":"invalid_cursor_motion"})"},
           {R"({"session":"r","cursor_motion":{"timing":3}})",
            "invalid cursor_motion.timing 3; expected one of native, fitts, fixed, relaxed, steady, calm, deliberate",
            R"({"code":"invalid_cursor_motion"})"},
           {R"({"session":"r","cursor_theme":{"reduced_motion":"on"}})",
            "start_session: invalid arguments: missing field `theme_id`",
            R"({"code":"invalid_arguments","tool":"start_session","detail":"missing field `theme_id`"})"},
           {R"({"session":"r","cursor_motion":{"style":"dubins","speed":1}})",
            "start_session: invalid arguments: unknown field `speed`, expected one of `style`, `timing`, `effects`, "
            "`start_handle`, `end_handle`, `arc_size`, `arc_flow`, `spring`, `glide_duration_ms`, "
            "`dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`",
            R"({"code":"invalid_arguments","tool":"start_session","detail":"unknown field `speed`, expected one of `style`, `timing`, `effects`, `start_handle`, `end_handle`, `arc_size`, `arc_flow`, `spring`, `glide_duration_ms`, `dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`"})"},
       }) {
    auto r = start(c.args);
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(text(r), c.text) << c.args;
    EXPECT_EQ(structured(r), c.structured) << c.args;
  }
  EXPECT_FALSE(registry->slots.count("r"));
}

TEST_F(SessionTools, StartSessionEchoesCursorOptionsAndScope) {
  auto r = start(R"({"session":"__kiv_runtime_0123456789abcdef0123456789abcdef:paint","capture_scope":"auto",)"
                 R"("cursor_theme":{"theme_id":"mint"},"cursor_motion":{"style":"dubins","effects":{"trail":null},"arc_size":0},)"
                 R"("cursor_badge":{},"_transport_session_id":"t"})");
  EXPECT_FALSE(r.error());
  EXPECT_EQ(text(r), "✅ Session 'implicit' is active with deprecated capture_scope compatibility.");
  EXPECT_EQ(structured(r), R"({"session":"paint","capture_scope":"auto","effective_scope":"window",)"
                           R"("desktop_capture_authorized":false,"desktop_unlocked":false,"active":true,"revived":false,)"
                           R"("cursor_motion":{"style":"classic","effects":{"trail":"default"},"arc_size":0.0},"cursor_badge":{}})");
  auto d = start(R"({"session":"desk","capture_scope":"desktop","cursor_badge":null,"cursor_motion":null,"_transport_session_id":"t"})");
  EXPECT_EQ(structured(d), R"({"session":"desk","capture_scope":"desktop","effective_scope":"desktop",)"
                           R"("desktop_capture_authorized":true,"desktop_unlocked":true,"active":true,"revived":false})");
  // Asking again without a scope reports the bound one.
  auto again = start(R"({"session":"desk","_transport_session_id":"t"})");
  EXPECT_EQ(structured(again), R"({"session":"desk","capture_scope":"desktop","effective_scope":"desktop",)"
                               R"("desktop_capture_authorized":true,"desktop_unlocked":true,"active":true,"revived":false})");
  auto conflict = start(R"({"session":"desk","capture_scope":"window","_transport_session_id":"t"})");
  EXPECT_EQ(text(conflict), "session already uses a different deprecated capture policy");
  EXPECT_EQ(structured(conflict),
            R"({"code":"session_policy_conflict","capture_scope":"desktop","requested_capture_scope":"window"})");
}

TEST_F(SessionTools, StartSessionOwnershipAndRevival) {
  EXPECT_FALSE(start(R"({"session":"w","_transport_session_id":"a","_session_idle_ttl_ms":1500})").error());
  EXPECT_EQ(registry->slots.at("w").idle_limit, milliseconds(1500));
  EXPECT_EQ(registry->slots.at("w").in_flight, 0u);
  // A second call attaches; 0 and -1 leave the limit alone.
  for (const char* ttl : {"0", "-1", "2.5"}) {
    auto again = start(std::string(R"({"session":"w","_transport_session_id":"a","_session_idle_ttl_ms":)") + ttl + "}");
    EXPECT_NE(structured(again).find(R"("revived":false)"), std::string::npos);
  }
  EXPECT_EQ(registry->slots.at("w").idle_limit, milliseconds(1500));
  auto other = start(R"({"session":"w","_transport_session_id":"b"})");
  EXPECT_EQ(text(other), "session is not available to this transport");
  EXPECT_EQ(structured(other), R"({"code":"session_unavailable"})");

  EXPECT_FALSE(end(R"({"session":"w","_transport_session_id":"a"})").error());
  auto revived = start(R"({"session":"w","_transport_session_id":"a"})");
  EXPECT_NE(structured(revived).find(R"("revived":true)"), std::string::npos);
  EXPECT_EQ(started, std::vector<std::string>{"w"});
  EXPECT_EQ(registry->slots.at("w").state, SessionState::active);
}

TEST_F(SessionTools, ReviveWaitsForCleanup) {
  bool fail = true;
  registry->add_end_hook("stubborn", [&](const std::string&) {
    return fail ? std::optional<std::string>("still busy") : std::nullopt;
  });
  start(R"({"session":"x","_transport_session_id":"a"})");
  auto partial = end(R"({"session":"x","_transport_session_id":"a"})");
  EXPECT_EQ(text(partial), "Session ended, but one or more cleanup hooks failed; retry end_session.");
  EXPECT_EQ(structured(partial), R"({"code":"session_cleanup_partial","session":"x","cleanup_complete":false,)"
                                 R"("cleanup_in_progress":false,"failed_hooks":[{"hook":"stubborn","error":"cleanup failed"}]})");
  EXPECT_EQ(structured(start(R"({"session":"x","_transport_session_id":"a"})")), R"({"code":"session_unavailable"})");
  fail = false;
  auto done = end(R"({"session":"x","_transport_session_id":"a"})");
  EXPECT_FALSE(done.error());
  EXPECT_NE(structured(start(R"({"session":"x","_transport_session_id":"a"})")).find(R"("revived":true)"),
            std::string::npos);
}

TEST_F(SessionTools, EndSessionCases) {
  struct Case {
    std::string args;
    std::string text;
    std::string structured;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"session":"default"})",
            "end_session requires an attached implicit session or a non-empty `session` label.", "none"},
           {R"({"session":""})", "end_session requires an attached implicit session or a non-empty `session` label.",
            "none"},
           {R"([1])", "end_session requires an attached implicit session or a non-empty `session` label.", "none"},
           {R"({"session":"never"})", "✅ Session 'never' ended.", R"({"session":"never","active":false})"},
           {R"({"_session_id":"__kiv_runtime_0123456789abcdef0123456789abcdef:imp"})", "✅ Session 'implicit' ended.",
            R"({"session":"implicit","active":false})"},
           {R"({"session":"default","_session_id":"imp2","_public_session_label":"shown"})",
            "✅ Session 'shown' ended.", R"({"session":"shown","active":false})"},
       }) {
    auto r = end(c.args);
    EXPECT_EQ(text(r), c.text) << c.args;
    EXPECT_EQ(structured(r), c.structured) << c.args;
  }
  EXPECT_FALSE(registry->slots.count("never"));

  // Another transport's session is answered as ended and left alone.
  start(R"({"session":"theirs","_transport_session_id":"owner"})");
  auto theirs = end(R"({"session":"theirs","_transport_session_id":"intruder"})");
  EXPECT_FALSE(theirs.error());
  EXPECT_EQ(registry->slots.at("theirs").state, SessionState::active);
  // A caller without a transport identity owns the session named like it.
  start(R"({"session":"self"})");
  EXPECT_FALSE(end(R"({"session":"self","_transport_session_id":""})").error());
  EXPECT_EQ(registry->slots.at("self").state, SessionState::ended);
}

TEST_F(SessionTools, EndingWhileACallIsInFlight) {
  const std::string ns = "__kiv_runtime_0123456789abcdef0123456789abcdef:";
  start(R"({"_session_id":")" + ns + R"(busy","_transport_session_id":"a"})");
  registry->slots.at(ns + "busy").in_flight = 1;
  auto pending = end(R"({"_session_id":")" + ns + R"(busy","_transport_session_id":"a"})");
  EXPECT_EQ(text(pending),
            "Session is ending after its in-flight action completes; retry end_session for final cleanup status.");
  EXPECT_EQ(structured(pending), R"({"code":"session_cleanup_pending","session":"busy","cleanup_complete":false,)"
                                 R"("cleanup_in_progress":true,"failed_hooks":[]})");
  auto listed = list(R"({"_transport_session_id":"a"})");
  EXPECT_NE(structured(listed).find(R"("state":"ending")"), std::string::npos);
  EXPECT_EQ(text(get(R"({"_session_id":")" + ns + R"(busy","_transport_session_id":"a"})")), "Session is active.");
  finish_session_call(*registry, ns + "busy");
  EXPECT_EQ(registry->slots.at(ns + "busy").state, SessionState::ended);
  EXPECT_FALSE(end(R"({"_session_id":")" + ns + R"(busy","_transport_session_id":"a"})").error());
}

TEST_F(SessionTools, GetSessionRecord) {
  EXPECT_EQ(text(get(R"({"session":"default"})")), "no implicit session is attached to this transport");
  EXPECT_EQ(structured(get(R"({})")), R"({"code":"session_not_started"})");
  EXPECT_EQ(structured(get(R"({"session":5})")),
            R"({"code":"invalid_arguments","tool":"get_session","detail":"invalid type: integer `5`, expected a string"})");
  start(R"({"_session_id":"cursor-imp","_transport_session_id":"a:cli-1","_session_idle_ttl_ms":1500})");
  clock->advance(milliseconds(200));
  EXPECT_EQ(structured(get(R"({"_session_id":"cursor-imp","_transport_session_id":"a:cli-1"})")),
            R"({"session":null,"implicit":true,"state":"active","client_kind":"cli","transport":"cli",)"
            R"("cursor_visible":true,"recording_active":false,"idle_seconds":0,"expires_in_seconds":1})");
  EXPECT_EQ(text(get(R"({"_session_id":"cursor-imp","_transport_session_id":"b"})")),
            "session is not visible to this transport");

  // Idle 299.9 s of 300: 299 and 0; idle beyond the limit: 0 left.
  start(R"({"session":"old","_transport_session_id":"a"})");
  clock->advance(milliseconds(299900));
  EXPECT_NE(structured(get(R"({"session":"old","_transport_session_id":"a"})")).find(R"("idle_seconds":299,"expires_in_seconds":0)"),
            std::string::npos);
  clock->advance(milliseconds(1100));
  EXPECT_NE(structured(get(R"({"session":"old","_transport_session_id":"a"})")).find(R"("idle_seconds":301,"expires_in_seconds":0)"),
            std::string::npos);
}

TEST_F(SessionTools, ListSessionsPagesAndRefusals) {
  struct Case {
    std::string args;
    std::string text;
    std::string structured;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", "list_sessions requires an authenticated transport lease",
            R"({"code":"transport_lease_required"})"},
           {R"({"_transport_session_id":""})", "list_sessions requires an authenticated transport lease",
            R"({"code":"transport_lease_required"})"},
           {R"({"limit":0,"_transport_session_id":"p"})", "list_sessions.limit must be from 1 to 100",
            R"({"code":"invalid_limit"})"},
           {R"({"limit":101,"_transport_session_id":"p"})", "list_sessions.limit must be from 1 to 100",
            R"({"code":"invalid_limit"})"},
           {R"({"limit":-1,"_transport_session_id":"p"})",
            "list_sessions: invalid arguments: invalid value: integer `-1`, expected u32",
            R"({"code":"invalid_arguments","tool":"list_sessions","detail":"invalid value: integer `-1`, expected u32"})"},
           {R"({"limit":0})", "list_sessions requires an authenticated transport lease",
            R"({"code":"transport_lease_required"})"},
       }) {
    auto r = list(c.args);
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(text(r), c.text) << c.args;
    EXPECT_EQ(structured(r), c.structured) << c.args;
  }
  for (const char* bad : {"o:", "o:+", "o:-3", "O:3", "x", "o:3a", "o:18446744073709551616", "o: 3"}) {
    auto r = list(std::string(R"({"cursor":")") + bad + R"(","_transport_session_id":"p"})");
    EXPECT_EQ(text(r), "list_sessions.cursor is invalid") << bad;
    EXPECT_EQ(structured(r), R"({"code":"invalid_cursor"})") << bad;
  }

  // 120 sessions of transport p, created one per millisecond; others' and
  // ended ones are never listed.
  for (int i = 0; i < 120; ++i) {
    char label[16];
    std::snprintf(label, sizeof label, "p%03d", i);
    start(std::string(R"({"session":")") + label + R"(","_public_session_label":")" + label +
          R"(","_transport_session_id":"p"})");
    clock->advance(milliseconds(1));
  }
  start(R"({"session":"q1","_transport_session_id":"q"})");
  start(R"({"session":"gone","_transport_session_id":"p"})");
  end(R"({"session":"gone","_transport_session_id":"p"})");

  auto page = [&](const std::string& args) {
    auto r = list(args);
    Json s = r.structured->get();
    std::vector<std::string> labels;
    for (const auto& e : s["sessions"]) labels.push_back(e["session"].is_null() ? "null" : e["session"].get<std::string>());
    return std::make_tuple(text(r), labels, s["next_cursor"]);
  };
  auto [t1, l1, c1] = page(R"({"_transport_session_id":"p"})");
  EXPECT_EQ(t1, "50 visible session(s).");
  EXPECT_EQ(l1.size(), 50u);
  EXPECT_EQ(l1.front(), "p000");
  EXPECT_EQ(l1.back(), "p049");
  EXPECT_EQ(c1, "o:50");
  auto [t2, l2, c2] = page(R"({"cursor":"o:50","limit":null,"_transport_session_id":"p"})");
  EXPECT_EQ(l2.size(), 50u);
  EXPECT_EQ(c2, "o:100");
  EXPECT_EQ(l2.front(), "p050");
  auto [t3, l3, c3] = page(R"({"cursor":"o:100","_transport_session_id":"p"})");
  EXPECT_EQ(t3, "20 visible session(s).");
  EXPECT_EQ(l3.size(), 20u);
  EXPECT_TRUE(c3.is_null());
  auto [t4, l4, c4] = page(R"({"cursor":"o:+7","limit":2,"_transport_session_id":"p"})");
  auto [t5, l5, c5] = page(R"({"cursor":"o:007","limit":2,"_transport_session_id":"p"})");
  EXPECT_EQ(l4, l5);
  EXPECT_EQ(c4, "o:9");
  auto [t6, l6, c6] = page(R"({"limit":100,"cursor":"o:500","_transport_session_id":"p"})");
  EXPECT_TRUE(l6.empty());
  EXPECT_TRUE(c6.is_null());
  auto [t7, l7, c7] = page(R"({"cursor":"o:70","limit":50,"_transport_session_id":"p"})");
  EXPECT_EQ(l7.size(), 50u);
  EXPECT_TRUE(c7.is_null());
}

TEST_F(SessionTools, ListingOrderBreaksTimeTiesByLabel) {
  for (const char* l : {"b", "ab", "a"})
    start(std::string(R"({"session":")") + l + R"(","_public_session_label":")" + l + R"(","_transport_session_id":"z"})");
  auto r = list(R"({"_transport_session_id":"z"})");
  std::vector<std::string> order;
  for (const auto& e : r.structured->get()["sessions"]) order.push_back(e["session"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST(SessionToolObjects, DefinitionsComeFromTheContract) {
  for (auto [tool, name] : std::vector<std::pair<std::shared_ptr<DriverTool>, const char*>>{
           {make_start_session_tool(), "start_session"},
           {make_get_session_tool(), "get_session"},
           {make_list_sessions_tool(), "list_sessions"},
           {make_end_session_tool(), "end_session"}}) {
    EXPECT_EQ(tool->definition().name, name);
    EXPECT_FALSE(tool->definition().description.empty());
  }
  EXPECT_EQ(make_end_session_tool()->definition().description,
            "End one visible lifecycle session and run its cursor, recording, configuration, and other cleanup hooks "
            "exactly once. Omit `session` to end the authenticated transport's implicit session. Idempotent.");
}

}  // namespace
}  // namespace kiv::core
