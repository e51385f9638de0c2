// The call entries: nested calls confined to their bound session, the
// top-level road with its own authorization, the fast path's follow-up read
// and the action-streak hint.
#include "kiv/core/pipeline/call_entry.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/fast_path.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;

class Entry : public ::testing::Test {
 protected:
  Entry() : core(test_core(clock)) {}
  ScriptedTool& add(std::string name) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name));
    ScriptedTool& ref = *tool;
    core->tools.register_tool(tool);
    return ref;
  }
  CallContext scoped(std::shared_ptr<AuthorizationContext> auth) {
    auto scope = std::make_shared<CallScope>();
    scope->connection = runtime_hex(auth->runtime_id);
    scope->authorization = std::move(auth);
    CallContext ctx;
    ctx.core = core.get();
    ctx.scope = scope;
    return ctx;
  }
  ToolResult nested(std::string name, Json args, const CallContext& ctx) {
    return run(call_nested_tool(*core, std::move(name), std::move(args), ctx));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<DriverCore> core;
};

TEST_F(Entry, NestedCallsAreConfinedToTheBoundSession) {
  auto& zoom = add("zoom");
  auto auth = test_authorization();
  auth->bound_session = "alpha";
  auto ctx = scoped(auth);
  std::string qualified = runtime_prefix(*auth) + "alpha";

  EXPECT_FALSE(nested("zoom", J(R"({"session":"alpha"})"), ctx).error());
  EXPECT_EQ(zoom.last_args["session"], qualified);
  EXPECT_EQ(envelope_text(nested("zoom", J(R"({"session":"beta"})"), ctx)),
            R"({"content":[{"type":"text","text":"nested action session does not match the bound authorization context"}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"permission_denied","message":"nested action session does not match the bound authorization context"}}})");
  EXPECT_FALSE(nested("zoom", J(R"({"session":7})"), ctx).error());
  EXPECT_EQ(zoom.last_args["session"], qualified);
  EXPECT_FALSE(nested("zoom", J(R"({"_session_id":"forged"})"), ctx).error());
  EXPECT_EQ(zoom.last_args["_session_id"], qualified);
  EXPECT_EQ(nested("zoom", J("[]"), ctx).first_text()->text, "session-bound nested actions require an object argument");
  // The nested call runs in the caller's scope.
  EXPECT_EQ(zoom.last_context.scope, ctx.scope);
}

TEST_F(Entry, TopLevelCallsGetAnAuthorizationContextOfTheirOwn) {
  auto& zoom = add("zoom");
  CallContext outside;
  EXPECT_FALSE(nested("zoom", J(R"({"session":"w"})"), outside).error());
  ASSERT_TRUE(zoom.last_context.scope);
  const auto& connection = zoom.last_context.scope->connection;
  EXPECT_EQ(connection.size(), 32u);
  EXPECT_EQ(zoom.last_args["session"], "__kiv_runtime_" + connection + ":w");
  EXPECT_EQ(current_call_connection(&zoom.last_context), connection);
  EXPECT_EQ(current_call_connection(nullptr), std::nullopt);
}

TEST_F(Entry, AFailedAuthorizationConfigurationIsKeptForTheProcess) {
  // A process of its own: the configuration is loaded once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add("zoom");
  EXPECT_EXIT(
      {
        ::setenv("KIV_DRIVER_PERMISSION_MODE", "bogus", 1);
        auto first = nested("zoom", J("{}"), CallContext{});
        ::unsetenv("KIV_DRIVER_PERMISSION_MODE");
        auto second = nested("zoom", J("{}"), CallContext{});
        std::fprintf(stderr, "%s|%s", first.first_text()->text.c_str(), second.first_text()->text.c_str());
        std::exit(first.first_text()->text == second.first_text()->text ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "authorization configuration is invalid: unknown permission mode 'bogus'; expected standard, bounded, or "
      "unrestricted\\|");
}

TEST_F(Entry, FollowUpReadMergedWhenTheFastPathIsOn) {
  set_fast_path_mode(FastPathMode::on);
  auto& click = add("click");
  click.handler = [](const Json&, const CallContext&) {
    ToolResult r = text_result("\xE2\x9C\x85 clicked");
    ExecutionRecord record;
    record.effect = contract::ActionEffect::confirmed;
    record.evidence.push_back({EvidenceKind::window_change, ""});
    record.delivery_mode = contract::ActionDeliveryMode::background;
    r.execution = std::make_shared<const ExecutionRecord>(record);
    return r;
  };
  click.background = [](const Json&) { return true; };
  auto& read = add("get_window_state");
  // (A structured read would have to pass get_window_state's typed output
  // check; the merge of its members is covered by the FastPath tests.)
  read.handler = [](const Json&, const CallContext&) { return text_result("tree"); };
  auto auth = test_authorization(PermissionMode::unrestricted);
  auto ctx = scoped(auth);
  auto r = nested("click", J(R"({"pid":5,"window_id":6,"session":"w"})"), ctx);
  ASSERT_EQ(read.calls, 1) << envelope_text(r);
  EXPECT_EQ(to_text(read.last_args["since"]), "\"latest\"");
  EXPECT_EQ(envelope_text(r),
            "{\"content\":[{\"type\":\"text\",\"text\":\"\xE2\x9C\x85 clicked\"},{\"type\":\"text\",\"text\":\"tree\"}],"
            "\"structuredContent\":{\"effect\":\"confirmed\",\"route\":\"global_input\",\"delivery\":{\"mode\":"
            "\"background\"},\"evidence\":[{\"kind\":\"window_change\"}],\"summary\":\"\xE2\x9C\x85 clicked\","
            "\"fast_path\":{\"mode\":\"on\",\"delta\":{\"snapshot_id\":null,\"since_status\":null}}}}");
  EXPECT_EQ(to_text(r.structured_json()->at("fast_path")),
            R"({"mode":"on","delta":{"snapshot_id":null,"since_status":null}})");
  EXPECT_EQ(r.content.size(), 2u);

  // Inside a batch step there is no follow-up read.
  ctx.batch_step = true;
  nested("click", J(R"({"pid":5,"window_id":6})"), ctx);
  EXPECT_EQ(read.calls, 1);
  set_fast_path_mode(FastPathMode::off);
  ctx.batch_step.reset();
  nested("click", J(R"({"pid":5,"window_id":6})"), ctx);
  EXPECT_EQ(read.calls, 1);
}

TEST(FastPath, ModeTextsAndDelta) {
  EXPECT_EQ(parse_fast_path_text(" On "), FastPathMode::on);
  EXPECT_EQ(parse_fast_path_text("GUARD"), FastPathMode::guard);
  EXPECT_EQ(parse_fast_path_text("yes"), FastPathMode::off);
  set_fast_path_mode(FastPathMode::on);
  ToolResult bare = text_result("x");
  ToolResult failed = error_result_from_str("no");
  failed.content.push_back(ToolContent::text_item("dropped"));
  merge_fast_path_read(bare, std::move(failed));
  EXPECT_EQ(envelope_text(bare),
            R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"fast_path":{"mode":"on","delta":{"error":true}}}})");
  ToolResult read = with_structured_content(text_result("r"), J(R"({"snapshot_id":"s1","x":1})"));
  ToolResult action = text_result("a");
  merge_fast_path_read(action, std::move(read));
  EXPECT_EQ(envelope_text(action),
            R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"r"}],"structuredContent":{"fast_path":{"mode":"on","delta":{"snapshot_id":"s1","since_status":null}}}})");
  ToolResult kept = with_structured_content(text_result("x"), J(R"({"fast_path":{"mode":"guard","delta":1}})"));
  attach_fast_path_delta(kept, J("2"));
  EXPECT_EQ(to_text(*kept.structured_json()), R"({"fast_path":{"mode":"guard","delta":2}})");
  set_fast_path_mode(FastPathMode::off);
}

TEST(ActionStreak, EverySecondActionOfAStreakGetsTheHint) {
  ActionStreakTable table;
  FakeClock clock;
  auto action = [] { return with_structured_content(text_result("x"), J(R"({"effect":"confirmed"})")); };
  const std::string kHint =
      "Send known next actions in one run_steps call with observe:{} (no separate read): it runs them in order, stops "
      "at the first failure and returns what changed.";
  Json no_window = J(R"({"pid":null,"window_id":null})");
  std::optional<std::string> s = "s";
  std::vector<bool> hinted;
  for (int i = 0; i < 4; ++i) {
    auto r = action();
    note_action_streak(table, clock.steady, "click", s, false, no_window, r);
    hinted.push_back(r.structured_json()->contains("hint"));
    clock.advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(hinted, (std::vector<bool>{false, true, false, true}));

  auto batch = text_result("b");
  note_action_streak(table, clock.steady, "run_steps", s, false, no_window, batch);
  auto after = action();
  note_action_streak(table, clock.steady, "click", s, false, no_window, after);
  EXPECT_FALSE(after.structured_json()->contains("hint"));

  clock.advance(std::chrono::seconds(61));
  auto late = action();
  note_action_streak(table, clock.steady, "click", s, false, no_window, late);
  EXPECT_FALSE(late.structured_json()->contains("hint"));

  auto failed = error_result_from_str("no");
  note_action_streak(table, clock.steady, "click", s, false, no_window, failed);
  auto ready = with_structured_content(text_result("x"), J(R"({"effect":"confirmed","hint":"Read the window."})"));
  note_action_streak(table, clock.steady, "click", s, false, J(R"({"pid":-3,"window_id":9})"), ready);
  EXPECT_EQ(ready.structured_json()->at("hint"),
            "Read the window. " + kHint +
                " Ready: run_steps({pid:-3,window_id:9,steps:[{click:{role,name}},{type_text:{text}}],observe:{}})");
}

TEST(ActionStreak, TableKeepsAtMost256Labels) {
  ActionStreakTable table;
  FakeClock clock;
  for (int i = 0; i < 257; ++i) {
    table.count("label" + std::to_string(i), clock.steady);
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(table.size(), 256u);
  // label0 was the oldest and is gone: it starts a new streak; the newest
  // label continues its own.
  EXPECT_FALSE(table.count("label0", clock.steady));
  EXPECT_TRUE(table.count("label256", clock.steady));
}

}  // namespace
}  // namespace kiv::core
