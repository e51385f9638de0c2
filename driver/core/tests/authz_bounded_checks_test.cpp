#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz_test_support.hpp"
#include "kiv/core/authz/capability_manifest.hpp"

namespace kiv::core {
namespace {

using authz_testing::ManualClock;
using authz_testing::TempDir;

class AuthzBoundedChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.mkdir("data");
    dir_.mkdir("data/sub");
    denied_ = dir_.mkdir("data/sub/secret");
    std::string yaml =
        "version: 3\n"
        "expires_after: 1h\nidle_timeout: 10m\n"
        "allow:\n  tools: [launch_app, browser_navigate, browser_prepare, browser_click]\n"
        "resources:\n"
        "  apps:\n"
        "    - {bundle_id: org.example.app, launch: true}\n"
        "    - {executable: /opt/kiv-absent/editor, launch: true, terminate: driver_launched}\n"
        "    - {bundle_id: 'C:/Program Files/App/app.exe', launch: true}\n"
        "    - {executable: /opt/kiv-absent/killable, terminate: any}\n"
        "  browser:\n"
        "    existing_profiles: [{pid: 50, window_id: 500}]\n"
        "    origins: ['https://example.com', 'https://example.com:8443', about:blank]\n"
        "  desktop:\n"
        "    applications: [10]\n"
        "    windows: [{pid: 20, window_id: 200}]\n"
        "  files:\n"
        "    read: [{dir: '" + data_ + "'}, '" + dir_ / "one.txt" + "']\n"
        "    write: [{dir: '" + data_ + "', recursive: true}]\n"
        "    deny: ['" + denied_ + "']\n"
        "  processes:\n    terminate: [77]\n"
        "  driver_configuration:\n    changes: [{key: max_image_dimension, value: 1}]\n"
        "  computer_history:\n    operations: [status]\n"
        "  clipboard:\n    system_clipboard:\n      content_kind: [types, image]\n";
    auto m = load_capability_manifest(dir_.write("m.yaml", yaml), clock_);
    ASSERT_TRUE(m) << m.error();
    m_ = *m;
  }
  std::string call(const char* tool, const std::string& args) {
    auto r = m_->bounded_resource_of_call(tool, Json::parse(args));
    return r ? *r : "ok";
  }
  std::string resource(const char* cls, const Json& d) {
    auto r = m_->protected_resource_descriptor(cls, d);
    return r ? *r : "ok";
  }
  TempDir dir_;
  ManualClock clock_;
  std::string data_, denied_;
  std::shared_ptr<const LoadedCapabilityManifest> m_;
};

TEST_F(AuthzBoundedChecks, ArgumentsOfLaunchNavigateAndPrepare) {
  struct Case {
    const char* tool;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"launch_app", R"({"bundle_id":"org.example.app"})", "ok"},
      {"launch_app", R"({"bundle_id":"org.example.app","path":"/usr/bin/other"})",
       "launch_app path '/usr/bin/other' is outside the capability manifest"},
      {"launch_app", R"({"name":"editor"})", "launch_app name 'editor' is outside the capability manifest"},
      {"launch_app", R"({"path":" /opt/kiv-absent/editor "})", "ok"},
      {"launch_app", R"({"path":"c:/program files/App/app.exe"})",
       "launch_app path 'c:/program files/App/app.exe' is outside the capability manifest"},
      {"launch_app", R"({"launch_path":"C:\\Program Files\\App\\app.exe"})", "ok"},
      {"launch_app", R"({"path":"C:/Program Files/./App/app.exe"})",
       "launch_app path 'C:/Program Files/./App/app.exe' is outside the capability manifest"},
      {"launch_app", R"({"bundle_id":5})", "bounded launch requires bundle_id to be a string"},
      {"launch_app", R"({"aumid":"  "})", "bounded launch requires aumid to be a string"},
      {"launch_app", R"({})", "bounded launch requires a bundle_id or an absolute application path"},
      {"browser_navigate", R"({"url":"https://example.com:443/x"})", "ok"},
      {"browser_navigate", R"({"url":"https://example.com:8443/x"})", "ok"},
      {"browser_navigate", R"({"url":"https://other.example"})", "the live browser origin is outside the capability manifest"},
      {"browser_navigate", R"({"url":"file:///etc"})", "browser URL or origin 'file:///etc' must use http or https"},
      {"browser_navigate", R"({"url":"about:blank"})", "ok"},
      {"browser_navigate", R"({})", "bounded browser navigation requires url"},
      {"browser_prepare", R"({"strategy":{"kind":"isolated"}})", "ok"},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"},"pid":50,"window_id":500})", "ok"},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"},"pid":50,"window_id":501})",
       "browser pid 50 window 501 is outside the capability manifest"},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"},"window_id":1})",
       "bounded existing-profile access requires pid"},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"},"pid":1,"window_id":-1})",
       "bounded existing-profile access requires window_id"},
      {"click", R"({"anything":1})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.expected) << c.tool << " " << c.args;
}

TEST_F(AuthzBoundedChecks, ProtectedResourceDescriptors) {
  struct Case {
    const char* cls;
    std::string descriptor;
    std::string expected;
  };
  const std::string secret = denied_ + "/key";
  const Case cases[] = {
      {"desktop_input", R"({"pid":1})", "desktop_input did not attest a resource kind"},
      {"desktop_input", R"({"kind":"window_input","pid":20,"window_id":200})", "ok"},
      {"desktop_input", R"({"kind":"window_input","pid":50,"window_id":500})", "ok"},
      {"desktop_input", R"({"kind":"window_input","pid":21,"window_id":200})",
       "desktop pid 21 window 200 is outside the capability manifest"},
      {"desktop_input", R"({"kind":"window_input","pid":21,"window_id":9,"fingerprint":{"executable":"/opt/kiv-absent/editor"}})",
       "ok"},
      {"desktop_input", R"({"kind":"window_input","window_id":1})", "window resource did not attest a pid"},
      {"desktop_input", R"({"kind":"window_input","pid":1,"window_id":-1})", "window resource did not attest a window_id"},
      {"desktop_input", R"({"kind":"display_input"})", "desktop-wide input is outside the capability manifest"},
      {"private_observation", R"({"kind":"display"})", "desktop display observation is outside the capability manifest"},
      {"private_observation", R"({"kind":"application","pid":10})", "ok"},
      {"private_observation", R"({"kind":"application","pid":50})", "ok"},
      {"private_observation", R"({"kind":"application","pid":11,"bundle_id":"org.example.app"})", "ok"},
      {"private_observation", R"({"kind":"application","pid":11})",
       "desktop application pid 11 is outside the capability manifest"},
      {"private_observation", R"({"kind":"application","pid":1.5})", "application resource did not attest a pid"},
      {"private_observation", R"({"kind":"browser_target","live_origin":"https://example.com"})", "ok"},
      {"private_observation", R"({"kind":"authenticated_browser_tab"})", "browser resource did not attest a live origin"},
      {"private_observation", R"({"kind":"session_trajectory_recording"})", "ok"},
      {"private_observation", R"({"kind":"clipboard"})",
       "private_observation resource kind 'clipboard' is outside the capability manifest"},
      {"browser_bound_input", R"({"kind":"tab","live_origin":"https://evil.example"})",
       "the live browser origin is outside the capability manifest"},
      {"clipboard", R"({"kind":"system_clipboard","operation":"read","content_kind":"types"})", "ok"},
      {"clipboard", R"({"kind":"system_clipboard","operation":"read","content_kind":"text"})",
       "clipboard read of text is outside the capability manifest"},
      {"clipboard", R"({"kind":"system_clipboard","operation":"read","content_kind":"text_and_types"})",
       "clipboard read of text_and_types is outside the capability manifest"},
      {"clipboard", R"({"kind":"system_clipboard","operation":"write","content_kind":"image"})", "ok"},
      {"clipboard", R"({"kind":"system_clipboard","content_kind":"image"})", "clipboard did not attest an operation"},
      {"clipboard", R"({"kind":"system_clipboard","operation":"write"})", "clipboard did not attest a content kind"},
      {"process_control", R"({"kind":"process","fingerprint":{"pid":5,"executable":"/opt/kiv-absent/editor"},"driver_owned":true})",
       "ok"},
      {"process_control", R"({"kind":"process","fingerprint":{"pid":5,"executable":"/opt/kiv-absent/editor"}})",
       "process pid 5 is outside the capability manifest"},
      {"process_control", R"({"kind":"process","fingerprint":{"pid":5,"executable":"/opt/kiv-absent/killable"}})", "ok"},
      {"process_control", R"({"kind":"process","fingerprint":{"pid":77}})", "ok"},
      {"process_control", R"({"kind":"process","fingerprint":{"pid":"77"}})", "process control did not attest a pid"},
      {"computer_history", R"({"kind":"computer_history","operation":"status"})", "ok"},
      {"computer_history", R"({"kind":"computer_history","operation":"query"})",
       "computer history operation 'query' is outside the capability manifest"},
      {"computer_history", R"({"kind":"computer_history"})", "computer history did not attest an operation"},
      {"driver_configuration", R"({"kind":"config","exact_changes":{}})", "ok"},
      {"driver_configuration", R"({"kind":"config","exact_changes":{"max_image_dimension":1}})", "ok"},
      {"driver_configuration", R"({"kind":"config","exact_changes":{"max_image_dimension":1.0}})",
       "driver configuration change 'max_image_dimension' is outside the capability manifest"},
      {"driver_configuration", R"({"kind":"config"})", "driver configuration did not attest exact changes"},
      {"file_transfer_and_output",
       R"({"kind":"browser_download","canonical_destination_root":")" + data_ + R"("})",
       "the directory '" + data_ + "' contains '" + denied_ + "', which the capability manifest files.deny denies"},
      {"file_transfer_and_output",
       R"({"kind":"screenshot_output","canonical_output_path":")" + secret + R"("})",
       "the path '" + secret + "' is denied by the capability manifest files.deny"},
      {"file_transfer_and_output",
       R"({"kind":"recording_finalize","canonical_output_directory":")" + data_ + R"("})", "ok"},
      {"file_transfer_and_output",
       R"({"kind":"screenshot_output","canonical_output_path":")" + data_ + R"(/a/b/c.png"})", "ok"},
      {"file_transfer_and_output", R"({"kind":"screenshot_output","canonical_output_path":"/elsewhere.png"})",
       "the exact path is outside the capability manifest"},
      {"file_transfer_and_output", R"({"kind":"screenshot_output"})",
       "file resource did not attest canonical_output_path"},
      {"file_transfer_and_output", R"({"kind":"screenshot_output","canonical_output_path":5})",
       "file resource attested a non-string canonical_output_path under files.deny"},
      {"file_transfer_and_output",
       R"({"kind":"clipboard_local_file","canonical_source_path":")" + data_ + R"(/a.txt"})", "ok"},
      {"file_transfer_and_output",
       R"({"kind":"clipboard_local_file","canonical_source_path":")" + data_ + R"(/sub/a.txt"})",
       "the exact path is outside the capability manifest"},
      {"file_transfer_and_output",
       R"({"kind":"browser_upload","canonical_paths":[")" + dir_ / "one.txt" + R"(", ")" + data_ + R"(/b"]})", "ok"},
      {"file_transfer_and_output", R"({"kind":"browser_upload","canonical_paths":[]})",
       "one or more upload paths are outside the capability manifest"},
      {"file_transfer_and_output",
       R"({"kind":"trajectory_replay","canonical_source_directory":")" + data_ + R"(/other"})", "ok"},
      {"file_transfer_and_output",
       R"({"kind":"trajectory_replay","canonical_source_directory":")" + data_ + R"(/other","canonical_link_targets":[")" +
           dir_.path() + R"("]})",
       "the directory '" + dir_.path() + "' contains '" + denied_ + "', which the capability manifest files.deny denies"},
      {"file_transfer_and_output", R"({"kind":"dependency_install"})", "ok"},
      {"file_transfer_and_output", R"({"kind":"teleport"})", "file resource kind 'teleport' is outside the capability manifest"},
  };
  for (const auto& c : cases) EXPECT_EQ(resource(c.cls, Json::parse(c.descriptor)), c.expected) << c.descriptor;
}

TEST(WindowsPaths, AbsoluteFormsAndNormalisation) {
  EXPECT_TRUE(is_windows_absolute_path(" c:\\x"));
  EXPECT_TRUE(is_windows_absolute_path("\\\\server\\share"));
  EXPECT_FALSE(is_windows_absolute_path("/usr/bin"));
  EXPECT_FALSE(is_windows_absolute_path("C:x"));
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"C:/Program Files//App/", "C:\\Program Files\\App"},
      {"\\\\server\\share\\dir\\f", "\\\\server\\share\\dir\\f"},
      {"\\\\?\\C:\\x", "C:\\x"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"C:\\a\\..\\b", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\\\server", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_windows_path(c.in), c.out) << c.in;
}

TEST(PathScopes, ExactPathsAndRoots) {
  PathGrant g;
  g.paths = {"/exact/file"};
  g.directory_roots = {{"/data", false}, {"/deep", true}};
  EXPECT_TRUE(path_within_scope("/exact/file", g));
  EXPECT_TRUE(path_within_scope("/data", g));
  EXPECT_TRUE(path_within_scope("/data/a.txt", g));
  EXPECT_FALSE(path_within_scope("/data/sub/a.txt", g));
  EXPECT_TRUE(path_within_scope("/deep/a/b/c", g));
  EXPECT_FALSE(path_within_scope("/deeper/a", g));
  EXPECT_TRUE(paths_overlap("/a/b", {"/a"}));
  EXPECT_TRUE(paths_overlap("/a", {"/a/b"}));
  EXPECT_FALSE(paths_overlap("/ab", {"/a"}));
}

}  // namespace
}  // namespace kiv::core
