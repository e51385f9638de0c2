#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "authz_test_support.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/exact_paths.hpp"
#include "kiv/core/authz/file_transfer_scope.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using authz_testing::ManualClock;
using authz_testing::run_task;
using authz_testing::TempDir;

// "ok:<path>" or the refusal's code and message.
template <class T>
std::string outcome(const Expected<T, ToolResult>& r) {
  if (r) {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      std::string s = "ok:";
      for (const auto& p : *r) s += p + ";";
      return s;
    } else {
      return "ok:" + std::string(*r);
    }
  }
  const Json& refusal = r.error().structured_json()->at("refusal");
  EXPECT_EQ(refusal.at("code"), "protected_resource_scope_invalid");
  return refusal.at("message").get<std::string>();
}

class AuthzExactPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.mkdir("d");
    dir_.write("d/f.txt", "x");
    dir_.symlink(dir_ / "d", "dlink");
    dir_.symlink(dir_ / "d/f.txt", "flink");
    dir_.symlink(dir_ / "nowhere", "dangling");
    if (const char* h = std::getenv("HOME")) home_ = h;
    char* cwd = ::getcwd(nullptr, 0);
    cwd_ = cwd;
    std::free(cwd);
    ::setenv("HOME", (dir_ / "d").c_str(), 1);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    else ::unsetenv("HOME");
    [[maybe_unused]] int rc = ::chdir(cwd_.c_str());
  }
  TempDir dir_;
  std::optional<std::string> home_;
  std::string cwd_;
};

TEST_F(AuthzExactPaths, Validators) {
  const std::string d = dir_ / "d";
  const std::string f = dir_ / "d/f.txt";
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {outcome(validate_exact_directory_scope("~")), "ok:" + d},
      {outcome(validate_exact_directory_scope("d")), "ok:" + d},
      {outcome(validate_exact_directory_scope(dir_ / "dlink")),
       "the exact path must name a directory directly, not a link or file"},
      {outcome(validate_exact_directory_scope(f)), "the exact path must name a directory directly, not a link or file"},
      {outcome(validate_exact_directory_scope(dir_ / "none")), "the exact directory does not exist"},
      {outcome(validate_exact_directory_scope("~x")), "the exact directory does not exist"},
      {outcome(validate_output_path_scope("shot.png")), "ok:" + dir_ / "shot.png"},
      {outcome(validate_output_path_scope(dir_ / "flink")), "ok:" + f},
      {outcome(validate_output_path_scope(d)), "ok:" + d},
      {outcome(validate_output_path_scope(dir_ / "a/b/c.png")), "ok:" + dir_ / "a/b/c.png"},
      {outcome(validate_output_path_scope(dir_ / "dlink/new/x.png")), "ok:" + d + "/new/x.png"},
      {outcome(validate_output_path_scope(dir_ / "dangling")), "the output path contains a broken symbolic link"},
      {outcome(validate_output_path_scope(f + "/x.png")), "an ancestor of the output path is not a directory"},
      {outcome(validate_output_path_scope(dir_ / "missing/..")), "the output path has no existing ancestor"},
      {outcome(validate_clipboard_path_scope(f)), "ok:" + f},
      {outcome(validate_clipboard_path_scope("d/f.txt")), "clipboard file paths must be absolute"},
      {outcome(validate_clipboard_path_scope(dir_ / "flink")),
       "clipboard paths must name regular files directly, not links or directories"},
      {outcome(validate_clipboard_path_scope(dir_ / "none")), "the exact clipboard path does not exist"},
      {outcome(require_exact_path_field(Json::parse(R"({"p":""})"), "p")), "missing exact path field `p`"},
      {outcome(require_exact_path_field(Json::parse(R"({"p":3})"), "p")), "missing exact path field `p`"},
      {outcome(require_exact_path_field(Json::parse(R"([])"), "p")), "missing exact path field `p`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  ::unsetenv("HOME");
  EXPECT_EQ(outcome(validate_exact_directory_scope("~/d")), "the home directory is unavailable");
  EXPECT_EQ(outcome(validate_output_path_scope("~")), "the home directory is unavailable");
}

TEST_F(AuthzExactPaths, UploadLists) {
  const std::string f = dir_ / "d/f.txt";
  Json many = Json::array();
  for (int i = 0; i < 32; ++i) many.push_back(f);
  EXPECT_EQ(outcome(validate_scope_files(Json{{"files", many}})).size(), 3 + 32 * (f.size() + 1));
  many.push_back(f);
  EXPECT_EQ(outcome(validate_scope_files(Json{{"files", many}})), "files must contain between 1 and 32 paths");
  EXPECT_EQ(outcome(validate_scope_files(Json{{"files", Json::array()}})), "files must contain between 1 and 32 paths");
  EXPECT_EQ(outcome(validate_scope_files(Json::object())), "files must contain between 1 and 32 paths");
  EXPECT_EQ(outcome(validate_scope_files(Json{{"files", Json::array({f, 5})}})), "every upload path must be a string");
  EXPECT_EQ(outcome(validate_scope_files(Json{{"files", Json::array({""})}})), "every upload path must be absolute");
  EXPECT_EQ(outcome(validate_scope_files(Json{{"files", Json::array({dir_ / "flink"})}})),
            "upload paths must name regular files directly, not links or directories");
  EXPECT_EQ(outcome(validate_scope_files(Json{{"files", Json::array({dir_ / "gone"})}})),
            "an exact upload path does not exist");
}

TEST_F(AuthzExactPaths, CheckedPathsOpenWithoutFollowingLinks) {
  const std::string f = dir_ / "d/f.txt";
  int fd = open_checked_path(f, O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A link swapped in after the check, at the end or in the middle, fails.
  EXPECT_EQ(open_checked_path(dir_ / "flink", O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(open_checked_path(dir_ / "dlink/f.txt", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOTDIR);
  int created = open_checked_path(dir_ / "d/new.txt", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(created, 0);
  ::close(created);
}

// Delegates to a loaded manifest and keeps every descriptor it was asked about.
class CapturingManifest final : public CapabilityManifest {
 public:
  explicit CapturingManifest(std::shared_ptr<const LoadedCapabilityManifest> m) : m_(std::move(m)) {}
  std::optional<std::string> check_validity(PermissionMode mode, std::uint64_t now) const override {
    return m_->check_validity(mode, now);
  }
  ManifestToolDecision tool_decision(std::string_view tool) const override { return m_->tool_decision(tool); }
  std::optional<std::string> bounded_resource_of_call(std::string_view tool, const Json& args) const override {
    return m_->bounded_resource_of_call(tool, args);
  }
  std::optional<std::string> protected_resource_descriptor(std::string_view cls, const Json& d) const override {
    seen.push_back(d);
    return m_->protected_resource_descriptor(cls, d);
  }
  const std::vector<std::string>& files_deny() const override { return m_->files_deny(); }
  mutable std::vector<Json> seen;

 private:
  std::shared_ptr<const LoadedCapabilityManifest> m_;
};

class AuthzFileScopes : public AuthzExactPaths {
 protected:
  std::optional<ToolResult> run(const std::string& tool, Json& args, const AuthorizationContext& auth) {
    ProtectedConsentService::Options o;
    o.daemon_instance = "d";
    o.clock = clock_;
    ProtectedConsentService service(std::move(o));
    CallSessionKeys keys;
    keys.public_session_label = "label";
    const ConsentCaller caller{tool, &keys, "s", &auth, nullptr};
    RecordingDirSource rec = [this] { return recording_; };
    auto task = authorize_file_transfer_scope(tool, args, rec, &service, caller);
    return run_task(std::move(task));
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<std::string> recording_;
};

TEST_F(AuthzFileScopes, ScopesPromptsAndRewrittenArguments) {
  const std::string d = dir_ / "d";
  const std::string f = dir_ / "d/f.txt";
  struct Case {
    std::string tool, args, scope, summary, args_after;
  };
  const Case cases[] = {
      {"install_ffmpeg", R"({"confirm":true})", R"({"kind":"dependency_install","dependency":"ffmpeg","direction":"network_to_system"})",
       "Allow Kiv to install ffmpeg using the detected system package manager using install_ffmpeg", R"({"confirm":true})"},
      {"install_extension", R"({"confirm":true})",
       R"({"kind":"extension_install","extension":"perception","direction":"local_catalog_to_driver"})",
       "Allow Kiv to install the reviewed perception extension into the Driver home using install_extension",
       R"({"confirm":true})"},
      {"get_window_state", R"({"screenshot_out_file":"shot.png","pid":-5,"window_id":-1})",
       R"({"kind":"screenshot_output","tool":"get_window_state","pid":-5,"window_id":null,"direction":"driver_to_local","canonical_output_path":")" +
           dir_ / "shot.png" + R"("})",
       "Allow Kiv to write this screenshot to the exact local path using get_window_state",
       R"({"screenshot_out_file":")" + dir_ / "shot.png" + R"(","pid":-5,"window_id":-1})"},
      {"get_desktop_state", R"({"screenshot_out_file":"s.png","window_id":7.5})",
       R"({"kind":"screenshot_output","tool":"get_desktop_state","pid":null,"window_id":null,"direction":"driver_to_local","canonical_output_path":")" +
           dir_ / "s.png" + R"("})",
       "Allow Kiv to write this screenshot to the exact local path using get_desktop_state",
       R"({"screenshot_out_file":")" + dir_ / "s.png" + R"(","window_id":7.5})"},
      {"browser_download", R"({"destination_root":"d","tab_id":3,"target_id":"t"})",
       R"({"kind":"browser_download","target_id":"t","tab_id":null,"ref":null,"direction":"browser_to_local","canonical_destination_root":")" +
           d + R"("})",
       "Allow Kiv to download one file from this browser tab to the exact destination directory using browser_download",
       R"({"destination_root":")" + d + R"(","tab_id":3,"target_id":"t"})"},
      {"browser_set_input_files", R"({"files":[")" + f + R"(",")" + f + R"("]})",
       R"({"kind":"browser_upload","target_id":null,"tab_id":null,"ref":null,"direction":"local_to_browser","canonical_paths":[")" +
           f + R"(",")" + f + R"("]})",
       "Allow Kiv to upload 2 exact local file(s) to this browser tab using browser_set_input_files",
       R"({"files":[")" + f + R"(",")" + f + R"("]})"},
      {"clipboard_write", R"({"image_path":null,"file_path":")" + f + R"("})",
       R"({"kind":"clipboard_local_file","content_kind":"file_url","direction":"local_to_clipboard","canonical_source_path":")" +
           f + R"("})",
       "Allow Kiv to read this exact local file_url into the clipboard using clipboard_write",
       R"({"image_path":null,"file_path":")" + f + R"("})"},
      {"clipboard_write", R"({"image_path":")" + f + R"(","file_path":"/elsewhere"})",
       R"({"kind":"clipboard_local_file","content_kind":"image","direction":"local_to_clipboard","canonical_source_path":")" +
           f + R"("})",
       "Allow Kiv to read this exact local image into the clipboard using clipboard_write",
       R"({"image_path":")" + f + R"(","file_path":"/elsewhere"})"},
      {"start_recording", R"({"output_dir":"~/rec","record_video":"true"})",
       R"({"kind":"recording_output","direction":"driver_to_local","canonical_output_directory":")" + d +
           R"(/rec","record_video":false})",
       "Allow Kiv to write trajectory evidence to the exact local directory using start_recording",
       R"({"output_dir":")" + d + R"(/rec","record_video":"true"})"},
      {"replay_trajectory", R"({"dir":")" + d + R"("})",
       R"({"kind":"trajectory_replay","direction":"local_to_driver","canonical_source_directory":")" + d + R"("})",
       "Allow Kiv to read and replay actions from the exact trajectory directory using replay_trajectory",
       R"({"dir":")" + d + R"("})"},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.args);
    auto built = build_file_transfer_scope(c.tool, args, {});
    ASSERT_TRUE(built) << c.tool << ": " << built.error().first_text()->text;
    ASSERT_TRUE(*built) << c.tool;
    EXPECT_EQ(to_text((*built)->record), c.scope) << c.tool;
    EXPECT_EQ((*built)->prompt, c.summary);
    EXPECT_EQ(to_text(args), c.args_after) << c.tool;
  }
  RecordingDirSource recording = [d] { return std::optional<std::string>(d); };
  Json none = Json::object();
  auto stop = build_file_transfer_scope("stop_recording", none, recording);
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ(to_text((*stop)->record),
            R"({"kind":"recording_finalize","direction":"driver_to_local","canonical_output_directory":")" + d + R"("})");
}

TEST_F(AuthzFileScopes, GoAheadsAndRefusals) {
  AuthorizationContext unrestricted;
  unrestricted.mode = PermissionMode::unrestricted;
  Json args = Json::parse(R"({"screenshot_out_file":"~/x.png"})");
  EXPECT_FALSE(run("get_window_state", args, unrestricted));
  EXPECT_EQ(to_text(args), R"({"screenshot_out_file":"~/x.png"})");

  Json stop = Json::object();
  EXPECT_FALSE(run("stop_recording", stop, {}));

  for (auto [tool, body] : {std::pair{"install_ffmpeg", R"({"confirm":false})"}, std::pair{"install_ffmpeg", "{}"},
                            std::pair{"zoom", "{}"}}) {
    Json a = Json::parse(body);
    auto r = run(tool, a, {});
    ASSERT_TRUE(r) << tool;
    EXPECT_EQ(to_text(*r->structured_json()),
              R"({"status":"refused","refusal":{"code":"protected_resource_scope_invalid","message":"the file-transfer operation has no reviewed exact scope"}})");
  }
  Json missing = Json::object();
  auto r3 = run("browser_download", missing, {});
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->first_text()->text, "missing exact path field `destination_root`");
}

TEST_F(AuthzFileScopes, LinkTargetsUnderADenyList) {
  const std::string secret = dir_.mkdir("secret");
  const std::string other = dir_.mkdir("other");
  const std::string down = dir_.mkdir("down");
  dir_.mkdir("down/nested");
  dir_.symlink(other, "down/to-other-1");
  dir_.symlink(other, "down/nested/to-other-2");
  dir_.symlink(down, "down/nested/loop");
  authz_testing::TempDir mdir;
  auto m = load_capability_manifest(
      mdir.write("m.yaml", "version: 3\nallow: {tools: [browser_download]}\nresources:\n  files:\n    write: [{dir: '" +
                               dir_.path() + "', recursive: true}]\n    deny: ['" + secret + "']\n"),
      *clock_);
  ASSERT_TRUE(m) << m.error();
  auto capturing = std::make_shared<CapturingManifest>(*m);
  AuthorizationContext auth;
  auth.manifest = capturing;

  Json args = Json{{"destination_root", down}};
  auto r = run("browser_download", args, auth);
  ASSERT_FALSE(r) << r->first_text()->text;
  ASSERT_FALSE(capturing->seen.empty());
  EXPECT_EQ(to_text(capturing->seen.back().at("canonical_link_targets")), "[\"" + down + "\",\"" + other + "\"]");

  dir_.symlink(secret, "down/nested/to-secret");
  Json again = Json{{"destination_root", down}};
  auto r2 = run("browser_download", again, auth);
  ASSERT_TRUE(r2);
  EXPECT_EQ(to_text(capturing->seen.back().at("canonical_link_targets")), "[\"" + secret + "\"]");
  EXPECT_EQ(r2->first_text()->text,
            "protected resource is outside the capability manifest: the path '" + secret +
                "' is denied by the capability manifest files.deny");

  const std::string fresh = dir_.mkdir("fresh");
  dir_.symlink(dir_ / "nowhere", "fresh/dangling");
  Json dangling = Json{{"destination_root", fresh}};
  auto r3 = run("browser_download", dangling, auth);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->first_text()->text, "the exact directory contains a broken symbolic link");

  Json recording = Json{{"output_dir", dir_ / "not-yet"}};
  EXPECT_FALSE(run("start_recording", recording, auth));
  EXPECT_EQ(to_text(capturing->seen.back().at("canonical_link_targets")), "[]");

  // Without denied paths no walk runs and no targets are recorded.
  auto plain = load_capability_manifest(
      mdir.write("p.yaml", "version: 3\nallow: {tools: [browser_download]}\nresources:\n  files:\n    write: [{dir: '" +
                               dir_.path() + "', recursive: true}]\n"),
      *clock_);
  ASSERT_TRUE(plain);
  auto capturing_plain = std::make_shared<CapturingManifest>(*plain);
  auth.manifest = capturing_plain;
  Json plain_args = Json{{"destination_root", fresh}};
  EXPECT_FALSE(run("browser_download", plain_args, auth));
  EXPECT_FALSE(capturing_plain->seen.back().contains("canonical_link_targets"));
}

}  // namespace
}  // namespace kiv::core
