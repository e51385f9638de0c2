// The consent gates of an admitted call, the protected-resource descriptors
// of file transfers and the process identity of a call's target.
#include <filesystem>
#include <fstream>

#include "kiv/core/pipeline/dispatcher.hpp"
#include "kiv/core/pipeline/process_identity.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class Consent : public ::testing::Test {
 protected:
  Consent() : core(test_core(clock)), auth(test_authorization()), consent(std::make_shared<RecordingConsent>()) {
    core->consent = consent;
    dir = fs::temp_directory_path() / ("kiv-consent-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Consent() override { fs::remove_all(dir); }

  ScriptedTool& add(std::string name, Json schema = Json::object()) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), std::move(schema));
    ScriptedTool& ref = *tool;
    core->tools.register_tool(tool);
    return ref;
  }
  ToolResult dispatch(std::string name, Json args) {
    DispatchRequest r;
    r.core = core.get();
    r.name = std::move(name);
    r.args.get() = std::move(args);
    r.authorization = auth;
    return run(dispatch_tool_call(std::move(r)));
  }
  void bounded() {
    auth->mode = PermissionMode::bounded;
    manifest = std::make_shared<AnyManifest>();
    auth->manifest = manifest;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<DriverCore> core;
  std::shared_ptr<AuthorizationContext> auth;
  std::shared_ptr<RecordingConsent> consent;
  std::shared_ptr<AnyManifest> manifest;
  fs::path dir;
};

TEST_F(Consent, StandardObservationAsksOnlyForBrowserTargets) {
  add("get_window_state");
  EXPECT_FALSE(dispatch("get_window_state", J(R"({"pid":3,"window_id":4})")).error());
  EXPECT_TRUE(consent->requests.empty());
  auto r = dispatch("get_window_state", J(R"({"target_id":"T1"})"));
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"status":"refused","refusal":{"code":"authorization_host_failed","message":"confirmation provider failed: browser observation did not attest a live top-level origin"}})");
}

TEST_F(Consent, BoundedObservationDescribesTheWindow) {
  bounded();
  add("get_window_state");
  EXPECT_FALSE(dispatch("get_window_state", J(R"({"window_id":42})")).error());
  ASSERT_EQ(consent->requests.size(), 1u);
  const auto& d = consent->requests[0];
  EXPECT_EQ(d.capability, "private_observation");
  EXPECT_EQ(d.prompt, "Allow Kiv to observe window 42 using get_window_state");
  EXPECT_EQ(to_text(d.resource.get()), R"({"kind":"window","pid":null,"window_id":42})");
  EXPECT_EQ(d.idle_timeout_s, 1800u);
  EXPECT_EQ(d.absolute_lifetime_s, 28800u);
  EXPECT_EQ(d.risk, 2);
}

TEST_F(Consent, DisplayIdentityComesFromGetScreenSize) {
  bounded();
  add("list_windows");
  auto missing = dispatch("list_windows", J("{}"));
  EXPECT_EQ(to_text(*missing.structured_json()),
            R"({"status":"refused","refusal":{"code":"authorization_host_failed","message":"confirmation provider failed: display identity is unavailable"}})");
  auto& screen = add("get_screen_size");
  screen.handler = [](const Json&, const CallContext&) {
    return with_structured_content(text_result("s"), J(R"({"width":800,"height":600,"scale_factor":1.5,"x":0})"));
  };
  EXPECT_FALSE(dispatch("list_windows", J("{}")).error());
  ASSERT_EQ(consent->requests.size(), 1u);
  EXPECT_EQ(to_text(consent->requests[0].resource.get()), R"({"kind":"display","width":800,"height":600,"scale_factor":1.5})");
  EXPECT_EQ(consent->requests[0].prompt, "Allow Kiv to observe the current desktop using list_windows");
  screen.handler = [](const Json&, const CallContext&) { return error_result_from_str("no"); };
  EXPECT_EQ(dispatch("list_windows", J("{}")).first_text()->text,
            "confirmation provider failed: display identity could not be read");
}

TEST_F(Consent, ClipboardDescriptors) {
  bounded();
  add("clipboard_write");
  add("clipboard_read");
  auto file = dir / "img.png";
  std::ofstream(file) << "x";
  EXPECT_FALSE(dispatch("clipboard_write", Json{{"text", "a"}, {"image_path", file.string()}}).error());
  ASSERT_GE(consent->requests.size(), 1u);
  EXPECT_EQ(to_text(consent->requests[0].resource.get()),
            R"({"kind":"system_clipboard","operation":"write","content_kind":"text"})");
  EXPECT_EQ(consent->requests[0].prompt, "Allow Kiv to replace the current system clipboard using clipboard_write");
  consent->requests.clear();
  EXPECT_FALSE(dispatch("clipboard_read", J(R"({"include_text":true})")).error());
  EXPECT_EQ(to_text(consent->requests[0].resource.get()),
            R"({"kind":"system_clipboard","operation":"read","content_kind":"text_and_types"})");
  EXPECT_EQ(consent->requests[0].prompt, "Allow Kiv to read the current system clipboard using clipboard_read");
}

TEST_F(Consent, FileTransferCanonicalisesPathsBeforeConsent) {
  add("get_desktop_state");
  auto& win = add("get_window_state");
  fs::create_directories(dir / "shots");
  std::string raw = (dir / "shots" / ".." / "shots" / "a.png").string();
  EXPECT_FALSE(dispatch("get_window_state", Json{{"pid", -5}, {"window_id", 2.5}, {"screenshot_out_file", raw}}).error());
  ASSERT_EQ(consent->requests.size(), 1u);
  std::string canonical = (fs::canonical(dir / "shots") / "a.png").string();
  EXPECT_EQ(to_text(consent->requests[0].resource.get()),
            R"({"kind":"screenshot_output","tool":"get_window_state","pid":-5,"window_id":null,"direction":"driver_to_local","canonical_output_path":")" +
                canonical + R"("})");
  EXPECT_EQ(consent->requests[0].prompt,
            "Allow Kiv to write this screenshot to the exact local path using get_window_state");
  EXPECT_EQ(consent->requests[0].risk, 3);
  EXPECT_EQ(win.last_args["screenshot_out_file"], canonical);
}

TEST_F(Consent, ConfirmedInstallIsADependencyInstall) {
  add("install_ffmpeg");
  // install_ffmpeg without confirm true is not in the class, so it runs; with
  // it, the descriptor is the dependency install.
  EXPECT_FALSE(dispatch("install_ffmpeg", J(R"({"confirm":true})")).error());
  EXPECT_EQ(to_text(consent->requests.back().resource.get()),
            R"({"kind":"dependency_install","dependency":"ffmpeg","direction":"network_to_system"})");
}

TEST_F(Consent, UnrestrictedWithoutManifestSkipsTheScope) {
  auth->mode = PermissionMode::unrestricted;
  auto& upload = add("browser_set_input_files");
  EXPECT_FALSE(dispatch("browser_set_input_files", J(R"({"files":["relative.txt"]})")).error());
  EXPECT_EQ(to_text(upload.last_args["files"]), R"(["relative.txt"])");
  EXPECT_TRUE(consent->requests.empty());

  auth->mode = PermissionMode::standard;
  auto refused = dispatch("browser_set_input_files", J(R"({"files":["relative.txt"]})"));
  EXPECT_EQ(refused.first_text()->text, "every upload path must be absolute");
}

TEST_F(Consent, UploadPromptCountsFiles) {
  add("browser_set_input_files");
  Json files = Json::array();
  for (int i = 0; i < 3; ++i) {
    auto f = dir / ("f" + std::to_string(i));
    std::ofstream(f) << i;
    files.push_back(f.string());
  }
  EXPECT_FALSE(dispatch("browser_set_input_files", Json{{"files", files}}).error());
  EXPECT_EQ(consent->requests.back().prompt,
            "Allow Kiv to upload 3 exact local file(s) to this browser tab using browser_set_input_files");
}

TEST_F(Consent, LinkTargetsUnderDeniedManifest) {
  bounded();
  manifest->deny = {(dir / "secret").string()};
  fs::create_directories(dir / "secret");
  fs::create_directories(dir / "other");
  fs::create_directories(dir / "root");
  fs::create_symlink(dir / "other", dir / "root" / "to-other");
  add("browser_download");
  EXPECT_FALSE(dispatch("browser_download", Json{{"destination_root", (dir / "root").string()}}).error());
  auto resource = consent->requests.back().resource.get();
  EXPECT_EQ(to_text(resource["canonical_link_targets"]), "[\"" + fs::canonical(dir / "other").string() + "\"]");
  fs::create_symlink(dir / "secret", dir / "root" / "to-secret");
  EXPECT_FALSE(dispatch("browser_download", Json{{"destination_root", (dir / "root").string()}}).error());
  EXPECT_EQ(to_text(consent->requests.back().resource.get()["canonical_link_targets"]),
            "[\"" + fs::canonical(dir / "secret").string() + "\"]");
}

TEST_F(Consent, DriverConfigurationReview) {
  auto& config = add("set_config", J(R"({"type":"object","properties":{"fast_path":{},"session":{}}})"));
  EXPECT_EQ(dispatch("set_config", J(R"({"session":"s"})")).first_text()->text,
            "set_config did not contain a reviewed configuration field");
  EXPECT_FALSE(dispatch("set_config", J(R"({"fast_path":"on"})")).error());
  EXPECT_EQ(consent->requests.back().prompt, "Allow Kiv to change exact driver configuration field(s): fast_path");
  EXPECT_EQ(to_text(consent->requests.back().resource.get()),
            R"({"kind":"driver_configuration","exact_changes":{"fast_path":"on"}})");
  config.descriptor.input_schema.get() = J(R"({"type":"object"})");
  EXPECT_EQ(dispatch("set_config", J(R"({"fast_path":"on"})")).first_text()->text, "set_config has no reviewable input schema");
}

TEST_F(Consent, DeclinedConsentEndsTheCall) {
  bounded();
  consent->decline = true;
  auto& tool = add("get_window_state");
  auto r = dispatch("get_window_state", J(R"({"pid":3,"window_id":4})"));
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"status":"refused","refusal":{"code":"authorization_declined","message":"confirmation was declined"}})");
  EXPECT_EQ(tool.calls, 0);
}

TEST_F(Consent, ProcessTerminationAttestedAndReproven) {
  auth->mode = PermissionMode::bounded;
  manifest = std::make_shared<AnyManifest>();
  auth->manifest = manifest;
  auto& kill = add("kill_app");
  Json identity = J(R"({"fingerprint":{"pid":77,"start_time":5,"executable":"/bin/x"}})");
  kill.identity = [&](std::string_view, const Json&) { return identity_of(identity); };
  EXPECT_FALSE(dispatch("kill_app", J(R"({"pid":77})")).error());
  ASSERT_EQ(consent->requests.size(), 1u);
  EXPECT_EQ(consent->requests[0].prompt, "Allow Kiv to force-terminate this exact process instance");
  EXPECT_EQ(to_text(consent->requests[0].resource.get()),
            R"({"fingerprint":{"pid":77,"start_time":5,"executable":"/bin/x"},"driver_owned":false})");
  EXPECT_EQ(to_text(kill.last_args["_protected_process_fingerprint"]), R"({"pid":77,"start_time":5,"executable":"/bin/x"})");

  // The process counts as the driver's own only where the call's session
  // records its launches: under the session's key, not its bare label.
  const ProcessFingerprint launched{77, 5, "/bin/x"};
  auto owned_mark = [&] {
    consent->requests.clear();
    EXPECT_FALSE(dispatch("kill_app", J(R"({"pid":77,"session":"work"})")).error());
    return consent->requests.empty() ? Json() : consent->requests[0].resource.get()["driver_owned"];
  };
  core->launched->record_consent_approval("work", launched);
  EXPECT_EQ(owned_mark(), false);
  core->launched->record_consent_approval(runtime_prefix(*auth) + "work", launched);
  EXPECT_EQ(owned_mark(), true);

  // The identity changes between consent and dispatch: the re-proof refuses.
  int asked = 0;
  kill.identity = [&](std::string_view, const Json&) {
    return identity_of(++asked < 3 ? identity : J(R"({"fingerprint":{"pid":78}})"));
  };
  auto stale = dispatch("kill_app", J(R"({"pid":77})"));
  ASSERT_TRUE(stale.structured_json());
  EXPECT_EQ(to_text(*stale.structured_json()),
            R"({"status":"refused","refusal":{"code":"protected_resource_scope_stale","message":"the protected resource identity changed before dispatch"}})");
}

TEST_F(Consent, CompleteProcessTargetAddsIdentity) {
  auto& list = add("list_apps");
  list.handler = [](const Json&, const CallContext&) {
    return with_structured_content(text_result("apps"),
                                   J(R"({"apps":[{"pid":"9"},{"pid":9,"bundle_id":null,"launch_path":"/a"},{"pid":9,"bundle_id":"b"}]})"));
  };
  Json args = J(R"({"window_id":-1})");
  CallContext ctx;
  run(complete_process_target(*core, args, 9, ctx));
  EXPECT_EQ(to_text(args), R"({"window_id":-1,"launch_path":"/a"})");

  auto& kill = add("kill_app");
  kill.identity = [](std::string_view, const Json& a) {
    return identity_of(Json{{"fingerprint", {{"pid", a["pid"]}, {"start_time", 1}, {"executable", "/e"}, {"extra", 1}}}});
  };
  Json args2 = J("{}");
  run(complete_process_target(*core, args2, 9, ctx));
  EXPECT_EQ(to_text(args2), R"({"fingerprint":{"pid":9,"start_time":1,"executable":"/e"},"launch_path":"/a"})");
  // Start time and executable may be unknown; a fingerprint that does not
  // read is no answer.
  kill.identity = [](std::string_view, const Json&) { return identity_of(J(R"({"fingerprint":{"pid":9}})")); };
  EXPECT_EQ(run(attested_process_fingerprint(*core, 9)), (ProcessFingerprint{9, std::nullopt, std::nullopt}));
  kill.identity = [](std::string_view, const Json&) { return identity_of(J(R"({"fingerprint":{"pid":"9"}})")); };
  EXPECT_FALSE(run(attested_process_fingerprint(*core, 9)));
}

}  // namespace
}  // namespace kiv::core
