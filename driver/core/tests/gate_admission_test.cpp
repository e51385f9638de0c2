// The admission road of a tool call as the gate sees it: the stages before
// the handler in their order with their refusal texts, the operator's Rego
// and YAML policies (loaded from real files), the internal arguments, the
// launched-process tracking and the post-call notes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gate_test_support.hpp"
#include "kiv/core/pipeline/dispatcher.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/gate/permission_policy.hpp"
#include "kiv/core/gate/runtime_call.hpp"
#include "kiv/core/pipeline/tool_list.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::identity_of;
using testing::J;
using testing::run;
using testing::ScriptedTool;

class Admission : public ::testing::Test {
 protected:
  Admission() {
    clock = std::make_shared<FakeClock>();
    core.clock = clock;
    core.sessions = std::make_shared<SessionRegistry>(clock);
    core.desktop_lane = std::make_shared<DesktopInputLane>(clock);
    core.text_inputs = std::make_shared<TextInputSlots>();
    core.policies = std::make_shared<FixedToolPolicies>(PolicySlot{}, PolicySlot{});
    core.own_pid = ::getpid();
    auth = std::make_shared<AuthorizationContext>();
    auth->runtime_id = random_runtime_id();
    std::string tmpl = (fs::temp_directory_path() / "kiv_gate_admission_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Admission() override { fs::remove_all(dir); }

  std::shared_ptr<ScriptedTool> add(const char* name, const char* schema = nullptr) {
    auto t = schema ? std::make_shared<ScriptedTool>(name, J(schema)) : std::make_shared<ScriptedTool>(name);
    core.tools.register_tool(t);
    return t;
  }
  ToolResult call(const std::string& name, const Json& args) {
    DispatchRequest request;
    request.core = &core;
    request.name = name;
    request.args.get() = args;
    request.authorization = auth;
    return run(dispatch_tool_call(std::move(request)));
  }
  ToolResult call(const std::string& name, const char* args) { return call(name, J(args)); }

  // A policy slot loaded from a file written now.
  PolicySlot policy_file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    PolicySlot slot;
    auto loaded = load_permission_policy(path);
    if (loaded) {
      slot.state = PolicySlot::State::loaded;
      slot.policy = std::make_shared<const ToolPolicy>(std::move(*loaded));
    } else {
      slot.state = PolicySlot::State::load_error;
      slot.error = loaded.error().message;
    }
    return slot;
  }
  void use_policies(PolicySlot managed, PolicySlot user) {
    core.policies = std::make_shared<FixedToolPolicies>(std::move(managed), std::move(user));
  }

  std::shared_ptr<FakeClock> clock;
  DriverCore core;
  std::shared_ptr<AuthorizationContext> auth;
  std::string dir;
};

std::string text_of(const ToolResult& r) { return r.first_text() ? r.first_text()->text : std::string(); }
std::string structured_of(const ToolResult& r) { return r.structured ? to_text(r.structured->get()) : "none"; }
std::string refusal(const char* code, const std::string& message) {
  return std::string(R"({"status":"refused","refusal":{"code":")") + code + R"(","message":")" + message + "\"}}";
}

TEST_F(Admission, EarlyStagesRefuseInOrder) {
  add("list_windows");
  // An unknown tool name, even with arguments that are not an object.
  auto unknown = call("nope", "[]");
  EXPECT_EQ(text_of(unknown), "Unknown tool: nope");
  EXPECT_TRUE(unknown.error());
  EXPECT_EQ(structured_of(unknown), "none");

  auto array = call("list_windows", "[1]");
  EXPECT_EQ(text_of(array), "list_windows: invalid arguments: expected a JSON object");
  EXPECT_EQ(structured_of(array),
            R"({"code":"invalid_arguments","tool":"list_windows","detail":"arguments must be a JSON object"})");

  // A runtime suspended by revoke-all refuses everything, before the name is
  // even looked up.
  core.sessions->revoke_runtime(runtime_hex(auth->runtime_id));
  for (const char* name : {"nope", "list_windows", "get_guide"}) {
    auto r = call(name, "{}");
    EXPECT_EQ(structured_of(r),
              refusal("authorization_suspended", "authorization for this Kiv runtime has been suspended by revoke-all"))
        << name;
  }
}

TEST_F(Admission, RevokedAuthorizationContextRefuses) {
  add("list_windows");
  auth->lease->revoke_session_authorization();
  auto r = call("list_windows", "{}");
  EXPECT_EQ(text_of(r), "this session authorization context has been revoked");
  EXPECT_EQ(r.structured->get()["refusal"]["code"], "authorization_revoked");
}

TEST_F(Admission, RegoPolicyDecidesBeforeTheHandler) {
  auto list = add("list_windows");
  auto state = add("get_window_state");
  use_policies({}, policy_file("user.rego", R"(package kiv.policy

allow if input.tool == "list_windows"

allow if {
  input.tool == "get_window_state"
  input.arguments.window_id == 7
}

allow := "yes" if input.tool == "list_apps"
)"));
  EXPECT_FALSE(call("list_windows", "{}").error());
  EXPECT_EQ(list->calls, 1);

  auto denied = call("get_window_state", R"({"window_id":8})");
  EXPECT_EQ(structured_of(denied), refusal("permission_denied",
                                           "Permission denied: user policy: tool 'get_window_state' is not allowed by "
                                           "the Rego policy"));
  EXPECT_EQ(state->calls, 0);

  auto apps = add("list_apps");
  auto error = call("list_apps", "{}");
  EXPECT_EQ(
      text_of(error),
      "Policy evaluation error: user policy: data.kiv.policy.allow must evaluate to a boolean, got string \"yes\"");
  EXPECT_EQ(apps->calls, 0);
}

TEST_F(Admission, ManagedPolicyIsAskedFirstAndLoadFailuresRefuseEverything) {
  add("list_windows");
  add("list_apps");
  auto managed = policy_file("managed.yaml", "allow: [list_apps]\ndeny: [list_windows]\n");
  auto user = policy_file("user.yml", "allow: [list_windows, list_apps]\n");
  use_policies(managed, user);
  EXPECT_EQ(text_of(call("list_windows", "{}")),
            "Permission denied: managed policy: tool 'list_windows' is explicitly denied");
  EXPECT_FALSE(call("list_apps", "{}").error());

  // A user policy that does not load refuses every call, whatever the
  // managed policy says.
  auto broken = policy_file("broken.rego", "package kiv.policy\nallow if http.send({})\n");
  use_policies(managed, broken);
  EXPECT_EQ(text_of(call("list_apps", "{}")),
            "Policy loading error: user policy: failed to validate data.kiv.policy.allow");
  use_policies(policy_file("bad.yaml", "allow: ~\n"), user);
  EXPECT_EQ(text_of(call("list_apps", "{}")),
            "Policy loading error: managed policy: failed to parse YAML policy " + dir + "/bad.yaml");
}

TEST_F(Admission, PolicyRefusalWinsOverAnUnknownArgument) {
  const char* closed = R"({"type":"object","properties":{"pid":{"type":"integer"}},"additionalProperties":false})";
  auto list = add("list_windows", closed);
  use_policies({},
               policy_file("user.yaml", "allow:\n  - tool: list_windows\n    constraints:\n      pid: {max: 10}\n"));
  auto denied = call("list_windows", R"({"pid":11,"bogus":1})");
  EXPECT_EQ(text_of(denied),
            "Permission denied: user policy: tool 'list_windows' argument constraints were not satisfied: argument "
            "'pid' must be <= 10");
  auto unknown = call("list_windows", R"({"pid":1,"bogus":1})");
  EXPECT_EQ(unknown.structured->get()["refusal"]["code"], "invalid_arguments");
  EXPECT_EQ(text_of(unknown).rfind("list_windows: unknown ", 0), 0u) << text_of(unknown);
  EXPECT_EQ(list->calls, 0);
}

TEST_F(Admission, PoliciesSeeCanonicalNamesAndNoInternalArguments) {
  auto type_text = add("type_text", R"({"type":"object","properties":{"text":{"type":"string"}}})");
  // The rule fails when any internal key reached the policy.
  use_policies({}, policy_file("user.rego", R"(package kiv.policy

allow if {
  input.server == "kiv-driver"
  input.tool == "type_text"
  input.arguments == {"text": "hi"}
}
)"));
  ::testing::internal::CaptureStderr();
  call("type_text_chars", R"({"text":"hi","_session_id":"forged","_protected_process_fingerprint":{"pid":1}})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kiv-driver-rs] deprecated tool name 'type_text_chars' \xE2\x80\x94 use 'type_text' instead.\n");
  ASSERT_EQ(type_text->calls, 1);
  // The handler gets the driver's own internal arguments, never the caller's.
  const Json& seen = type_text->last_args;
  EXPECT_NE(seen.value("_session_id", std::string()), "forged");
  EXPECT_FALSE(seen.contains("_protected_process_fingerprint"));
}

TEST_F(Admission, ConstraintsOnInternalArgumentsNeverSeeThem) {
  add("list_windows");
  use_policies({}, policy_file("user.yaml", R"(allow:
  - tool: list_windows
    constraints:
      _session_id: {pattern: forged}
)"));
  EXPECT_EQ(text_of(call("list_windows", R"({"_session_id":"forged"})")),
            "Permission denied: user policy: tool 'list_windows' argument constraints were not satisfied: missing "
            "required argument '_session_id'");
  use_policies({}, policy_file("optional.yaml", R"(allow:
  - tool: list_windows
    constraints:
      _session_id: {pattern: forged, optional: true}
)"));
  EXPECT_FALSE(call("list_windows", R"({"_session_id":"other"})").error());
}

TEST_F(Admission, RunActionsRunsRunStepsAndCarriesTheNote) {
  auto steps = add("run_steps");
  steps->handler = [](const Json&, const CallContext&) {
    ToolResult r = error_result_from_str("step 2 failed");
    return r;
  };
  auto r = call("run_actions", R"({"session":"s"})");
  EXPECT_EQ(steps->calls, 1);
  ASSERT_FALSE(r.content.empty());
  EXPECT_EQ(r.content.back().text,
            "Note: `run_actions` is deprecated and will be removed in a future release; call `run_steps` instead.");
}

TEST_F(Admission, ConfigKeyRulesComeBeforeUnknownArguments) {
  auto set_config = add("set_config", R"({"type":"object","properties":{"cursor":{}},"additionalProperties":false})");
  auto retired = call("set_config", R"({"capture_scope":"window","disable_run_script":true,"bogus":1})");
  EXPECT_EQ(structured_of(retired),
            R"({"code":"config_key_retired","key":"capture_scope","replacement":"action.target"})");
  auto operator_only = call("set_config", R"({"disable_run_script":true})");
  EXPECT_EQ(structured_of(operator_only), R"({"code":"config_key_operator_only","key":"disable_run_script"})");
  EXPECT_EQ(set_config->calls, 0);
}

TEST_F(Admission, ProcessControlAndPageScriptsAreRefusedBeforeAdmission) {
  auto kill_app = add("kill_app");
  kill_app->identity = [](std::string_view, const Json&) {
    return identity_of(J(R"({"fingerprint":{"pid":77,"start_time":1,"executable":"/bin/x"}})"));
  };
  auto r = call("kill_app", R"({"pid":77,"session":"s"})");
  EXPECT_EQ(structured_of(r),
            refusal("foreign_process_termination_denied",
                    "standard mode may terminate only a process proven to have been launched by this Kiv runtime"));
  EXPECT_EQ(kill_app->calls, 0);
  // Refused before the session was claimed.
  EXPECT_EQ(core.sessions->session_label_state(runtime_namespace_key(*auth, "s")), SessionLabelState::unknown);

  add("page");
  for (auto mode : {PermissionMode::standard, PermissionMode::bounded}) {
    auth->mode = mode;
    if (mode == PermissionMode::bounded) auth->manifest = std::make_shared<gate_testing::AnyManifest>();
    auto page = call("page", R"({"action":"execute_javascript","script":"1"})");
    EXPECT_EQ(page.structured->get()["refusal"]["code"], "unbounded_operation_requires_unrestricted");
    EXPECT_EQ(text_of(page),
              "legacy page mutation is unbounded and requires unrestricted mode with trusted launch-time risk "
              "acceptance");
  }
}

TEST_F(Admission, LaunchedProcessesMayBeTerminatedInStandardMode) {
  std::vector<int> running = {100};
  auto list_apps = add("list_apps");
  list_apps->handler = [&running](const Json&, const CallContext&) {
    Json apps = Json::array();
    for (int pid : running) apps.push_back({{"pid", pid}, {"name", "app"}});
    ToolResult r = text_result("apps");
    r.set_structured(Json{{"apps", apps}});
    return r;
  };
  auto launch = add("launch_app");
  int next_pid = 100;
  launch->handler = [&next_pid](const Json&, const CallContext&) {
    ToolResult r = text_result("launched");
    r.set_structured(Json{{"pid", next_pid}});
    return r;
  };
  auto kill_app = add("kill_app");
  kill_app->identity = [](std::string_view, const Json& args) {
    return identity_of(Json{{"fingerprint", {{"pid", args["pid"]}, {"start_time", 5}, {"executable", "/bin/app"}}}});
  };
  const char* kill_200 = R"({"pid":200,"session":"s"})";
  const char* kill_100 = R"({"pid":100,"session":"s"})";

  // An application that was already running registers nothing.
  call("launch_app", R"({"name":"app","session":"s"})");
  EXPECT_EQ(call("kill_app", kill_100).structured->get()["refusal"]["code"], "foreign_process_termination_denied");

  next_pid = 200;
  call("launch_app", R"({"name":"app","session":"s"})");
  auto killed = call("kill_app", kill_200);
  EXPECT_EQ(kill_app->calls, 1) << text_of(killed);
  EXPECT_EQ(to_text(kill_app->last_args["_protected_process_fingerprint"]),
            R"({"pid":200,"start_time":5,"executable":"/bin/app"})");
  // Another session did not launch it.
  EXPECT_EQ(call("kill_app", R"({"pid":200,"session":"other"})").structured->get()["refusal"]["code"],
            "foreign_process_termination_denied");
}

TEST_F(Admission, DeprecatedToolsCarryTheirNoteEvenWhenTheyFail) {
  auto tree = add("get_accessibility_tree");
  tree->handler = [](const Json&, const CallContext&) { return error_result_from_str("no such window"); };
  auto r = call("get_accessibility_tree", R"({"pid":1,"session":"s"})");
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(r.content[0].text, "no such window");
  EXPECT_EQ(r.content[1].text,
            "Deprecated: `get_accessibility_tree` still works but will be removed in the first Kiv Driver release "
            "after 26 Nov 2026. Instead: list_windows and list_apps for what is open, and get_window_state for one "
            "window's accessibility tree.");
}

TEST_F(Admission, ToolsListShowsOnlyWhatThePolicyLists) {
  for (const char* name : {"list_windows", "list_apps", "click", "kill_app"}) add(name);
  use_policies(policy_file("managed.yaml", "allow:\n  tools: [list_windows, list_apps, click]\ndeny: [click]\n"),
               policy_file("user.rego", "package kiv.policy\n\nallow if input.tool != \"list_apps\"\n"));
  Json listed = tools_list(core.tools, *core.policies);
  std::vector<std::string> names;
  for (const auto& entry : listed) names.push_back(entry["name"].get<std::string>());
  EXPECT_EQ(names, std::vector<std::string>{"list_windows"});
}

}  // namespace
}  // namespace kiv::core
