// The capability stages of an admitted call: when each one asks for consent,
// the exact scope and sentence it asks with, and its refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/call_state.hpp"
#include "gate/capability_stages.hpp"
#include "gate_test_support.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using testing::identity_of;
using testing::J;
using testing::run;
using testing::ScriptedTool;

using gate_testing::AnyManifest;
using gate_testing::ConsentRecorder;

class StageTest : public ::testing::Test {
 protected:
  StageTest() {
    consent = std::make_shared<ConsentRecorder>();
    core.consent = consent;
    auth = std::make_shared<AuthorizationContext>();
    state.core = &core;
    state.authorization = auth;
    state.context.core = &core;
  }

  // A call of `tool` with `args` in the given classes.
  void call(std::shared_ptr<ScriptedTool> tool, const char* args, std::vector<std::string_view> classes) {
    tool_ = std::move(tool);
    state.tool = tool_.get();
    state.name = tool_->descriptor.name;
    state.args = J(args);
    state.consent_args = J(args);
    state.classes = std::move(classes);
    state.launched_here = false;
  }
  std::optional<ToolResult> stages() { return run(run_capability_stages(state)); }
  void with_manifest() { auth->manifest = std::make_shared<AnyManifest>(); }
  void register_tool(std::shared_ptr<ScriptedTool> t) { core.tools.register_tool(std::move(t)); }

  DriverCore core;
  std::shared_ptr<ConsentRecorder> consent;
  std::shared_ptr<AuthorizationContext> auth;
  CallState state;
  std::shared_ptr<ScriptedTool> tool_;
};

std::string refusal_text(const std::optional<ToolResult>& r) {
  if (!r) return "pass";
  return to_text(r->structured ? r->structured->get() : Json(nullptr));
}

std::shared_ptr<ScriptedTool> screen_tool(const char* structured, bool error = false) {
  auto t = std::make_shared<ScriptedTool>("get_screen_size");
  std::string s = structured ? structured : "";
  t->handler = [s, error](const Json&, const CallContext&) {
    ToolResult r = text_result("screen");
    if (error) r.is_error = true;
    if (!s.empty()) r.set_structured(J(s));
    return r;
  };
  return t;
}

TEST_F(StageTest, ObservationScopesAndSentences) {
  auth->mode = PermissionMode::bounded;
  struct Case {
    const char* args;
    const char* resource;
    const char* prompt;
  } cases[] = {
      {R"({"pid":0,"window_id":7})", R"({"kind":"window","pid":0,"window_id":7})",
       "Allow Kiv to observe window 7 of process 0 using get_window_state"},
      {R"({"window_id":7})", R"({"kind":"window","pid":null,"window_id":7})",
       "Allow Kiv to observe window 7 using get_window_state"},
      {R"({"pid":42,"window_id":"7"})", R"({"kind":"application","pid":42})",
       "Allow Kiv to observe process 42 using get_window_state"},
      {R"({})", R"({"kind":"display","width":1920,"height":null,"scale_factor":2.0})",
       "Allow Kiv to observe the current desktop using get_window_state"},
  };
  register_tool(screen_tool(R"({"width":1920,"height":-1,"scale_factor":2})"));
  for (const auto& c : cases) {
    consent->asked.clear();
    call(std::make_shared<ScriptedTool>("get_window_state"), c.args, {"private_observation"});
    EXPECT_EQ(refusal_text(stages()), "pass") << c.args;
    ASSERT_EQ(consent->asked.size(), 1u) << c.args;
    const auto& a = consent->asked[0];
    EXPECT_EQ(a.capability, "private_observation");
    EXPECT_EQ(to_text(a.resource), c.resource);
    EXPECT_EQ(a.prompt, c.prompt);
    EXPECT_EQ(a.idle, 1800u);
    EXPECT_EQ(a.lifetime, 28800u);
    EXPECT_EQ(a.risk, 2);
  }
  // A trajectory recording without video.
  consent->asked.clear();
  call(std::make_shared<ScriptedTool>("start_recording"), R"({"record_video":false})", {"private_observation"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(to_text(consent->asked[0].resource), R"({"kind":"session_trajectory_recording","record_video":false})");
  EXPECT_EQ(consent->asked[0].prompt,
            "Allow Kiv to record separately authorized actions in this session using start_recording");
}

TEST_F(StageTest, ObservationOfAnAttestedBrowserTarget) {
  auth->mode = PermissionMode::bounded;
  auto tool = std::make_shared<ScriptedTool>("browser_observe");
  tool->identity = [](std::string_view, const Json&) {
    return identity_of(J(R"({"kind":"browser_target","id":"T"})"));
  };
  call(tool, R"({"target_id":"T","tab_id":"3"})", {"private_observation"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(to_text(consent->asked[0].resource), R"({"kind":"browser_target","id":"T"})");
  EXPECT_EQ(consent->asked[0].prompt, "Allow Kiv to observe browser target T, tab 3 using browser_observe");

  // No identity for a named target is refused as a failed confirmation.
  consent->asked.clear();
  call(std::make_shared<ScriptedTool>("browser_observe"), R"({"target_id":"T"})", {"private_observation"});
  EXPECT_EQ(refusal_text(stages()),
            R"({"status":"refused","refusal":{"code":"authorization_host_failed","message":"confirmation provider )"
            R"(failed: browser observation did not attest a live top-level origin"}})");
  EXPECT_TRUE(consent->asked.empty());
}

TEST_F(StageTest, StandardModeObservesWithoutConsentUnlessATargetIsUnproven) {
  call(std::make_shared<ScriptedTool>("get_window_state"), R"({"pid":1,"window_id":2})", {"private_observation"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  auto attesting = std::make_shared<ScriptedTool>("browser_observe");
  attesting->identity = [](std::string_view, const Json&) { return identity_of(J(R"({"kind":"browser_target"})")); };
  call(attesting, R"({"target_id":"T"})", {"private_observation"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  call(std::make_shared<ScriptedTool>("browser_observe"), R"({"target_id":"T"})", {"private_observation"});
  EXPECT_NE(refusal_text(stages()).find("browser observation did not attest a live top-level origin"),
            std::string::npos);
  EXPECT_TRUE(consent->asked.empty());
  // Computer history asks in standard mode too.
  call(std::make_shared<ScriptedTool>("history_query"), "{}", {"computer_history"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(consent->asked[0].capability, "computer_history");
  EXPECT_EQ(to_text(consent->asked[0].resource), R"({"kind":"computer_history","operation":"query"})");
  EXPECT_EQ(consent->asked[0].prompt, "Allow Kiv to read encrypted Computer History metadata using history_query");
}

TEST_F(StageTest, DisplayIdentityFailuresAreHostFailures) {
  auth->mode = PermissionMode::bounded;
  struct Case {
    std::shared_ptr<ScriptedTool> screen;
    const char* text;
  } cases[] = {
      {nullptr, "display identity is unavailable"},
      {screen_tool(R"({"width":1})", true), "display identity could not be read"},
      {screen_tool(nullptr), "display identity was not returned"},
  };
  for (auto& c : cases) {
    core.tools = ToolRegistry();
    if (c.screen) register_tool(c.screen);
    call(std::make_shared<ScriptedTool>("click"), "{}", {"desktop_input"});
    auto r = stages();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first_text()->text, std::string("confirmation provider failed: ") + c.text);
    EXPECT_EQ(r->structured->get()["refusal"]["code"], "authorization_host_failed");
  }
}

TEST_F(StageTest, ClipboardScopes) {
  struct Case {
    const char* tool;
    const char* args;
    const char* resource;
    const char* prompt;
  } cases[] = {
      {"clipboard_read", R"({"include_text":true})",
       R"({"kind":"system_clipboard","operation":"read","content_kind":"text_and_types"})",
       "Allow Kiv to read the current system clipboard using clipboard_read"},
      {"clipboard_read", R"({"include_text":"yes"})",
       R"({"kind":"system_clipboard","operation":"read","content_kind":"types"})",
       "Allow Kiv to read the current system clipboard using clipboard_read"},
      {"clipboard_write", R"({"text":"a","image_path":"/x.png"})",
       R"({"kind":"system_clipboard","operation":"write","content_kind":"text"})",
       "Allow Kiv to replace the current system clipboard using clipboard_write"},
      {"clipboard_write", R"({"image_path":"/x.png"})",
       R"({"kind":"system_clipboard","operation":"write","content_kind":"image"})",
       "Allow Kiv to replace the current system clipboard using clipboard_write"},
      {"clipboard_write", R"({"file_url":"file:///x"})",
       R"({"kind":"system_clipboard","operation":"write","content_kind":"file_url"})",
       "Allow Kiv to replace the current system clipboard using clipboard_write"},
  };
  // Standard mode without a manifest asks nothing.
  call(std::make_shared<ScriptedTool>("clipboard_read"), "{}", {"clipboard"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  EXPECT_TRUE(consent->asked.empty());
  auth->mode = PermissionMode::bounded;
  for (const auto& c : cases) {
    consent->asked.clear();
    call(std::make_shared<ScriptedTool>(c.tool), c.args, {"clipboard"});
    EXPECT_EQ(refusal_text(stages()), "pass");
    ASSERT_EQ(consent->asked.size(), 1u);
    EXPECT_EQ(consent->asked[0].capability, "clipboard");
    EXPECT_EQ(to_text(consent->asked[0].resource), c.resource) << c.args;
    EXPECT_EQ(consent->asked[0].prompt, c.prompt);
  }
}

TEST_F(StageTest, DesktopInputScopes) {
  // Standard mode without a manifest: no consent.
  call(std::make_shared<ScriptedTool>("click"), R"({"pid":5,"window_id":9})", {"desktop_input"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  EXPECT_TRUE(consent->asked.empty());

  auth->mode = PermissionMode::bounded;
  register_tool(screen_tool(R"({"width":800,"height":600,"scale_factor":1.5})"));
  struct Case {
    const char* tool;
    const char* args;
    const char* resource;
    const char* prompt;
  } cases[] = {
      {"click", R"({"pid":5,"window_id":9,"delivery_mode":"foreground"})",
       R"({"kind":"window_input","pid":5,"window_id":9,"delivery_mode_ceiling":"foreground"})",
       "Allow Kiv to control window 9 of process 5 in foreground mode using click"},
      {"click", R"({"window_id":9})",
       R"({"kind":"window_input","pid":null,"window_id":9,"delivery_mode_ceiling":"background"})",
       "Allow Kiv to control window 9 in background mode using click"},
      {"bring_to_front", R"({"pid":5,"delivery_mode":"background"})",
       R"({"kind":"application_input","pid":5,"delivery_mode_ceiling":"foreground"})",
       "Allow Kiv to control process 5 in foreground mode using bring_to_front"},
      {"press_key", R"({"delivery_mode":7})",
       R"({"kind":"display_input","width":800,"height":600,"scale_factor":1.5,"delivery_mode_ceiling":"background"})",
       "Allow Kiv to control the current desktop in background mode using press_key"},
  };
  for (const auto& c : cases) {
    consent->asked.clear();
    call(std::make_shared<ScriptedTool>(c.tool), c.args, {"desktop_input"});
    EXPECT_EQ(refusal_text(stages()), "pass");
    ASSERT_EQ(consent->asked.size(), 1u);
    const auto& a = consent->asked[0];
    EXPECT_EQ(a.capability, "desktop_input");
    EXPECT_EQ(to_text(a.resource), c.resource) << c.args;
    EXPECT_EQ(a.prompt, c.prompt);
    EXPECT_EQ(a.risk, 1);
  }
  // A process this runtime launched needs no desktop consent without a manifest.
  consent->asked.clear();
  call(std::make_shared<ScriptedTool>("click"), R"({"pid":5})", {"desktop_input"});
  state.launched_here = true;
  EXPECT_EQ(refusal_text(stages()), "pass");
  EXPECT_TRUE(consent->asked.empty());
}

TEST_F(StageTest, AManifestMakesEveryConsentStageAsk) {
  with_manifest();  // standard mode
  auto kill_app = std::make_shared<ScriptedTool>("kill_app");
  kill_app->identity = [](std::string_view, const Json& args) {
    return identity_of(Json{{"fingerprint", {{"pid", args["pid"]}, {"start_time", 11}, {"executable", "/bin/x"}}}});
  };
  auto list_apps = std::make_shared<ScriptedTool>("list_apps");
  list_apps->handler = [](const Json&, const CallContext&) {
    ToolResult r = text_result("apps");
    r.set_structured(J(R"({"apps":[{"pid":5,"bundle_id":7,"launch_path":null},{"pid":5,"bundle_id":"second"}]})"));
    return r;
  };
  register_tool(kill_app);
  register_tool(list_apps);
  register_tool(screen_tool(R"({"width":1,"height":1,"scale_factor":1})"));

  auto covering = std::make_shared<ScriptedTool>("browser_tab");
  covering->covers = [](std::string_view, const Json&) { return true; };
  covering->identity = [](std::string_view, const Json&) {
    return identity_of(J(R"({"kind":"authenticated_browser_tab"})"));
  };
  struct Case {
    std::shared_ptr<ScriptedTool> tool;
    const char* args;
    std::string_view capability;
    bool launched;
  } cases[] = {
      {std::make_shared<ScriptedTool>("get_window_state"), R"({"pid":5,"window_id":1})", "private_observation", true},
      {std::make_shared<ScriptedTool>("clipboard_read"), "{}", "clipboard", false},
      {std::make_shared<ScriptedTool>("click"), R"({"pid":5})", "desktop_input", true},
      {covering, "{}", "browser_bound_input", false},
      {kill_app, R"({"pid":5})", "process_control", true},
  };
  for (auto& c : cases) {
    consent->asked.clear();
    call(c.tool, c.args, {c.capability});
    state.launched_here = c.launched;
    EXPECT_EQ(refusal_text(stages()), "pass") << c.capability;
    ASSERT_EQ(consent->asked.size(), 1u) << c.capability;
    EXPECT_EQ(consent->asked[0].capability, c.capability);
  }
  // With a manifest a scope naming a pid carries the process's identity: the
  // fingerprint, and the first listed application's identity (null values
  // are not copied).
  consent->asked.clear();
  call(std::make_shared<ScriptedTool>("click"), R"({"pid":5})", {"desktop_input"});
  stages();
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(to_text(consent->asked[0].resource),
            R"({"kind":"application_input","pid":5,"delivery_mode_ceiling":"background",)"
            R"("fingerprint":{"pid":5,"start_time":11,"executable":"/bin/x"},"bundle_id":7})");
}

TEST_F(StageTest, ProcessTerminationConsentBindsTheFingerprint) {
  auth->mode = PermissionMode::bounded;
  auto kill_app = std::make_shared<ScriptedTool>("kill_app");
  kill_app->identity = [](std::string_view, const Json&) {
    return identity_of(J(R"({"fingerprint":{"pid":9,"start_time":3,"executable":"/usr/bin/gedit"}})"));
  };
  call(kill_app, R"({"pid":9})", {"process_control"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  ASSERT_EQ(consent->asked.size(), 1u);
  const auto& a = consent->asked[0];
  EXPECT_EQ(a.prompt, "Allow Kiv to force-terminate this exact process instance");
  EXPECT_EQ(a.idle, 120u);
  EXPECT_EQ(a.lifetime, 600u);
  EXPECT_EQ(a.risk, 3);
  EXPECT_EQ(a.resource["driver_owned"], false);
  EXPECT_EQ(to_text(state.args["_protected_process_fingerprint"]),
            R"({"pid":9,"start_time":3,"executable":"/usr/bin/gedit"})");

  // Launched here, no manifest: no consent and nothing written.
  consent->asked.clear();
  call(kill_app, R"({"pid":9})", {"process_control"});
  state.launched_here = true;
  EXPECT_EQ(refusal_text(stages()), "pass");
  EXPECT_TRUE(consent->asked.empty());
  EXPECT_FALSE(state.args.contains("_protected_process_fingerprint"));

  // A declined confirmation ends the call.
  consent->answer = AuthorizationOutcome{AuthorizationOutcome::Kind::declined, {}, {}};
  call(kill_app, R"({"pid":9})", {"process_control"});
  EXPECT_EQ(
      refusal_text(stages()),
      R"({"status":"refused","refusal":{"code":"authorization_declined","message":"confirmation was declined"}})");
}

TEST_F(StageTest, BrowserStagesReproveTheApprovedIdentity) {
  auth->mode = PermissionMode::bounded;
  auto tab = std::make_shared<ScriptedTool>("browser_type");
  tab->covers = [](std::string_view, const Json&) { return false; };
  int identity_calls = 0;
  tab->identity = [&identity_calls](std::string_view, const Json&) {
    // The tab navigated away between approval and dispatch.
    return identity_of(Json{{"kind", "authenticated_browser_tab"}, {"origin", ++identity_calls == 1 ? "a" : "b"}});
  };
  call(tab, "{}", {"browser_bound_input"});
  EXPECT_EQ(refusal_text(stages()),
            R"({"status":"refused","refusal":{"code":"protected_resource_scope_stale","message":"the protected )"
            R"(resource identity changed before dispatch"}})");
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(consent->asked[0].prompt, "Allow Kiv to control this exact authenticated browser tab");
  ASSERT_EQ(consent->revoked.size(), 1u);
  EXPECT_EQ(consent->revoked[0].first, "browser_bound_input");

  // A tool that covers the class itself needs no consent without a manifest.
  consent->asked.clear();
  auto dialog = std::make_shared<ScriptedTool>("browser_dialog");
  dialog->covers = [](std::string_view, const Json&) { return true; };
  call(dialog, "{}", {"browser_consequential_action"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  EXPECT_TRUE(consent->asked.empty());
}

TEST_F(StageTest, DriverConfigurationReview) {
  auto set_config = std::make_shared<ScriptedTool>(
      "set_config", J(R"({"type":"object","properties":{"cursor":{},"overlay":{},"":{}}})"));
  struct Case {
    const char* args;
    const char* outcome;
  } cases[] = {
      {R"({"session":"s"})",
       R"({"status":"refused","refusal":{"code":"protected_resource_scope_invalid","message":"set_config did not )"
       R"(contain a reviewed configuration field"}})"},
      {R"({"cursor":true,"speed":2})",
       R"({"status":"refused","refusal":{"code":"protected_resource_scope_invalid","message":"set_config field )"
       R"('speed' is not present in the concrete tool schema"}})"},
      {R"({"overlay":false,"session":"s","cursor":{"theme":"x"}})", "pass"},
  };
  for (const auto& c : cases) {
    consent->asked.clear();
    call(set_config, c.args, {"driver_configuration"});
    EXPECT_EQ(refusal_text(stages()), c.outcome) << c.args;
  }
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(consent->asked[0].prompt, "Allow Kiv to change exact driver configuration field(s): overlay, cursor");
  EXPECT_EQ(to_text(consent->asked[0].resource),
            R"({"kind":"driver_configuration","exact_changes":{"overlay":false,"cursor":{"theme":"x"}}})");
  EXPECT_EQ(consent->asked[0].idle, 300u);
  EXPECT_EQ(consent->asked[0].lifetime, 1800u);

  // No reviewable schema.
  call(std::make_shared<ScriptedTool>("set_config", J(R"({"type":"object","properties":[]})")), R"({"a":1})",
       {"driver_configuration"});
  EXPECT_NE(refusal_text(stages()).find("set_config has no reviewable input schema"), std::string::npos);

  // Unrestricted mode without a manifest skips the review.
  auth->mode = PermissionMode::unrestricted;
  consent->asked.clear();
  call(set_config, R"({"speed":1})", {"driver_configuration"});
  EXPECT_EQ(refusal_text(stages()), "pass");
  EXPECT_TRUE(consent->asked.empty());
}

TEST(ConfigKeyRules, RetiredAndOperatorOnlyKeys) {
  struct Case {
    const char* tool;
    const char* args;
    const char* text;
    const char* structured;
  } cases[] = {
      {"set_config", R"({"disable_run_script":true,"capture_scope":"window"})",
       "config key 'capture_scope' is retired; select a window or desktop target on each action",
       R"({"code":"config_key_retired","key":"capture_scope","replacement":"action.target"})"},
      {"set_config", R"({"experimental_script":1,"disable_run_script":null})",
       "config key 'disable_run_script' is set by whoever runs kiv-driver, in ~/.kiv-driver/config.json or the "
       "environment, not through set_config",
       R"({"code":"config_key_operator_only","key":"disable_run_script"})"},
      {"set_config", R"({"experimental_script":false})",
       "config key 'experimental_script' is set by whoever runs kiv-driver, in ~/.kiv-driver/config.json or the "
       "environment, not through set_config",
       R"({"code":"config_key_operator_only","key":"experimental_script"})"},
      {"set_config", R"({"cursor":true})", nullptr, nullptr},
      {"click", R"({"capture_scope":"window"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_config_key_rules(c.tool, J(c.args));
    if (!c.text) {
      EXPECT_FALSE(r) << c.args;
      continue;
    }
    ASSERT_TRUE(r) << c.args;
    EXPECT_TRUE(r->error());
    EXPECT_EQ(r->first_text()->text, c.text);
    EXPECT_EQ(to_text(r->structured->get()), c.structured);
  }
}

}  // namespace
}  // namespace kiv::core
