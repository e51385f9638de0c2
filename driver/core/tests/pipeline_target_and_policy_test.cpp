// The per-call target, risk classes and the policy decisions of a call.
#include "kiv/core/pipeline/action_target_check.hpp"
#include "kiv/core/pipeline/policy_decisions.hpp"
#include "kiv/core/pipeline/risk.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using testing::J;

struct TargetCase {
  const char* tool;
  const char* in;
  const char* out;  // arguments afterwards, or the refusal text
  bool refused = false;
};

class Target : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Target, CheckedAndFlattened) {
  const auto& c = GetParam();
  Json args = J(c.in);
  auto r = apply_action_target(c.tool, args);
  if (c.refused) {
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(testing::envelope_text(*r), std::string(R"({"content":[{"type":"text","text":")") + c.out +
                                             R"("}],"isError":true,"structuredContent":{"code":"invalid_action_target"}})");
  } else {
    EXPECT_FALSE(r) << c.in;
    EXPECT_EQ(to_text(args), c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Target,
    ::testing::Values(
        TargetCase{"click", R"({"target":{"kind":"window","pid":1234,"window_id":56}})",
                   R"({"scope":"window","pid":1234,"window_id":56})"},
        TargetCase{"right_click", R"({"target":{"kind":"window","pid":1,"window_id":2}})",
                   "right_click does not accept a per-call target", true},
        TargetCase{"click", R"({"target":null})", "target must be an object", true},
        TargetCase{"click", R"({"target":"x","pid":3})",
                   "target cannot be combined with legacy scope, pid, or window_id fields", true},
        TargetCase{"click", R"({"target":{"kind":"Window"}})", "target.kind must be window or desktop", true},
        TargetCase{"click", R"({"target":{"kind":7}})", "target.kind is required", true},
        TargetCase{"click", R"({"target":{"kind":"window","pid":0,"window_id":2}})",
                   "window target requires a positive 32-bit pid", true},
        TargetCase{"click", R"({"target":{"kind":"window","pid":-1,"window_id":2}})",
                   "window target requires a positive 32-bit pid", true},
        TargetCase{"click", R"({"target":{"kind":"window","pid":1.5,"window_id":2}})",
                   "window target requires a positive 32-bit pid", true},
        TargetCase{"click", R"({"target":{"kind":"window","pid":4294967296,"window_id":2}})",
                   "window target requires a positive 32-bit pid", true},
        TargetCase{"click", R"({"target":{"kind":"window","pid":4294967295,"window_id":2}})",
                   R"({"scope":"window","pid":4294967295,"window_id":2})"},
        TargetCase{"click", R"({"target":{"kind":"window","pid":1,"window_id":0}})",
                   "window target requires a positive window_id", true},
        TargetCase{"click", R"({"target":{"kind":"window","pid":1,"window_id":2,"extra":0}})",
                   "window target accepts only kind, pid, and window_id", true},
        TargetCase{"click", R"({"target":{"kind":"desktop"}})", "desktop target requires display_id", true},
        TargetCase{"click", R"({"target":{"kind":"desktop","display_id":"HDMI-1"}})",
                   "this release supports only display_id='primary'", true},
        TargetCase{"click", R"({"target":{"kind":"desktop","display_id":"primary","pid":3}})",
                   "desktop target accepts only kind and display_id", true},
        TargetCase{"scroll", R"({"target":{"kind":"desktop","display_id":"primary"},"x":1})", R"({"x":1,"scope":"desktop"})"},
        TargetCase{"click", R"({"scope":"desktop","pid":10,"x":5,"y":5})",
                   R"({"y":5,"pid":10,"x":5,"coordinate_frame":"desktop"})"}));

TEST(DesktopBackground, ClickAndScrollOnly) {
  auto r = desktop_background_refusal("scroll", J(R"({"scope":"desktop","delivery_mode":"background"})"));
  ASSERT_TRUE(r);
  std::string m = "desktop scrolls require delivery_mode:\"foreground\"; background delivery is unavailable for desktop targets";
  EXPECT_EQ(r->first_text()->text, m);
  EXPECT_EQ(to_text(*r->structured_json()),
            R"({"effect":"refused","code":"background_unavailable","suggestion":"Retry this action with delivery_mode:\"foreground\".","escalation":{"recommended":"foreground","reason":"desktop scrolls require delivery_mode:\"foreground\"; background delivery is unavailable for desktop targets"}})");
  EXPECT_FALSE(desktop_background_refusal("scroll", J(R"({"scope":"desktop","delivery_mode":"foreground"})")));
  EXPECT_FALSE(desktop_background_refusal("scroll", J(R"({"scope":"desktop"})")));
  EXPECT_FALSE(desktop_background_refusal("drag", J(R"({"scope":"desktop","delivery_mode":"background"})")));
}

TEST(Risk, CallsRefineTheToolClass) {
  EXPECT_EQ(call_risk_class("page", J(R"({"action":"get_text"})")), (RiskClass{true, 0, 2}));
  EXPECT_EQ(call_risk_class("page", J(R"({"action":"Get_Text"})")), (RiskClass{true, 1, 3}));
  EXPECT_EQ(call_risk_class("page", J("null")), (RiskClass{true, 1, 3}));
  EXPECT_EQ(call_risk_class("install_extension", J("{}")), (RiskClass{false, 1, 0}));
  EXPECT_EQ(call_risk_class("install_extension", J(R"({"confirm":true})")), (RiskClass{true, 0, 3}));
  EXPECT_EQ(call_risk_class("get_desktop_state", J(R"({"screenshot_out_file":""})")).tier, 2);
  EXPECT_EQ(call_risk_class("get_desktop_state", J(R"({"screenshot_out_file":"/x"})")).tier, 3);
  EXPECT_EQ(call_risk_class("clipboard_write", J(R"({"image_path":"a","file_path":3})")).tier, 3);
  EXPECT_EQ(call_risk_class("browser_prepare", J(R"({"strategy":{}})")).tier, 1);
  auto click = call_risk_class("click", J("{}"));
  EXPECT_EQ(click.enforcement, 0);
  EXPECT_EQ(click.tier, tool_risk_class("click").tier);
  EXPECT_EQ(call_risk_class("Click", J("{}")).tier, kUnclassifiedTier);
  EXPECT_EQ(risk_class_value(3), "r3");
  EXPECT_EQ(risk_class_value(5), "unclassified");
  EXPECT_EQ(enforcement_state_word(2), "not_exposed");
}

TEST(AuthorizationContextRefusal, StatesAndPhases) {
  EXPECT_FALSE(authorization_context_refusal(LeaseState::active));
  EXPECT_EQ(to_text(*authorization_context_refusal(LeaseState::revoked)->structured_json()),
            R"({"status":"refused","refusal":{"code":"authorization_revoked","message":"this session authorization context has been revoked","authorization_phase":"revoked"}})");
  EXPECT_EQ(to_text(*authorization_context_refusal(LeaseState::idle_expired)->structured_json()),
            R"({"status":"refused","refusal":{"code":"permission_denied","message":"authorization context idle timeout exceeded","authorization_phase":"idle_expired"}})");
}

PolicySlot yaml(YamlToolPolicy p) {
  PolicySlot s;
  s.state = PolicySlot::State::loaded;
  s.policy = std::make_shared<const ToolPolicy>(std::move(p));
  return s;
}
PolicySlot failed(std::string text) {
  PolicySlot s;
  s.state = PolicySlot::State::load_error;
  s.error = std::move(text);
  return s;
}

std::string decide(PolicySlot managed, PolicySlot user, const char* tool, const char* args,
                   const AuthorizationContext& ctx = {}) {
  FixedToolPolicies policies(std::move(managed), std::move(user));
  testing::FakeClock clock;
  auto r = evaluate_tool_policies(tool, J(args), ctx, PolicyInputs{&policies, &clock, 4242});
  return r ? std::string("allowed") : format_policy_error(r.error());
}

TEST(Policies, OrderOfDecisions) {
  YamlToolPolicy deny_click;
  deny_click.deny = {"click"};
  YamlToolPolicy allow_click;
  allow_click.allow = {"click"};
  EXPECT_EQ(decide({}, {}, "click", R"({"pid":4242})"),
            "Permission denied: Kiv Driver refuses operations that target its own authorization process");
  EXPECT_EQ(decide({}, {}, "launch_app", R"({"pid":4242})"), "allowed");
  EXPECT_EQ(decide(yaml(deny_click), yaml(allow_click), "click", "{}"),
            "Permission denied: managed policy: tool 'click' is explicitly denied");
  EXPECT_EQ(decide({}, failed("boom"), "click", "{}"), "Policy loading error: user policy: boom");
  EXPECT_EQ(decide(failed("m"), failed("u"), "click", "{}"), "Policy loading error: managed policy: m");

  YamlToolPolicy rules;
  PolicyConstraint needs_x;
  rules.rules.push_back({"click", {{"x", needs_x}}});
  EXPECT_EQ(decide({}, yaml(rules), "click", "{}"),
            "Permission denied: user policy: tool 'click' argument constraints were not satisfied: missing required "
            "argument 'x'");
  PolicyConstraint always_fails;
  always_fails.check = [](std::string_view name, const Json&) {
    return std::optional<std::string>("argument '" + std::string(name) + "' must be a number");
  };
  YamlToolPolicy two;
  two.rules.push_back({"click", {{"x", always_fails}}});
  two.rules.push_back({"click", {}});
  EXPECT_EQ(decide({}, yaml(two), "click", R"({"x":"a"})"), "allowed");
  YamlToolPolicy both;
  both.allow = {"click"};
  both.deny = {"click"};
  EXPECT_EQ(decide({}, yaml(both), "click", "{}"), "Permission denied: user policy: tool 'click' is explicitly denied");
  YamlToolPolicy none;
  EXPECT_EQ(decide({}, yaml(none), "zoom", "{}"), "Permission denied: user policy: tool 'zoom' is not allowed by the YAML policy");
  EXPECT_EQ(decide({}, {}, "made_up_tool", "{}"), "Permission denied: tool 'made_up_tool' has no reviewed risk classification");

  AuthorizationContext bounded;
  bounded.mode = PermissionMode::bounded;
  EXPECT_EQ(decide({}, {}, "click", "{}", bounded), "Policy loading error: bounded mode capability manifest is unavailable");

  // Any lease that is no longer active stops the call: its deadline
  // reached, its manifest's wall-clock expiry passed, or revoked.
  auto clock = std::make_shared<testing::FakeClock>();
  AuthorizationContext deadline, wall_clock, revoked;
  deadline.lease = std::make_shared<AuthorizationLease>(clock, std::nullopt, std::nullopt, clock->steady);
  wall_clock.lease = std::make_shared<AuthorizationLease>(clock, unix_millis(*clock) - 1, std::nullopt);
  revoked.lease->revoke_session_authorization();
  for (const auto* ctx : {&deadline, &wall_clock, &revoked})
    EXPECT_EQ(decide({}, {}, "click", "{}", *ctx), "Permission denied: authorization context expired");
}

TEST(Policies, ListingAndLoadErrors) {
  YamlToolPolicy allow_type;
  allow_type.allow = {"type_text"};
  EXPECT_TRUE(tool_listed_by_policy(ToolPolicy(allow_type), "type_text_chars"));
  YamlToolPolicy deny_steps;
  deny_steps.deny = {"run_steps"};
  deny_steps.allow = {"run_steps"};
  EXPECT_FALSE(tool_listed_by_policy(ToolPolicy(deny_steps), "run_actions"));
  YamlToolPolicy empty;
  EXPECT_FALSE(tool_listed_by_policy(ToolPolicy(empty), "click"));
  FixedToolPolicies both_bad(failed("m"), failed("u"));
  EXPECT_EQ(format_policy_error(*policy_load_error(both_bad)), "Policy loading error: managed policy: m");
  FixedToolPolicies fine({}, {});
  EXPECT_FALSE(policy_load_error(fine));
}

}  // namespace
}  // namespace kiv::core
