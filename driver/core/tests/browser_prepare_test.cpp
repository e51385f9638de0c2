// The browser preparation over a scripted platform: the profile store on a
// real file system, the launch command, the back-off, the dispatcher and the
// browser_prepare tool's argument reading and results.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/testing/scoped_env.hpp"

namespace kiv::core {
namespace {

using browser_testing::J;
using browser_testing::run_io;
using kiv::testing::ScopedEnv;
namespace fs = std::filesystem;

struct Tmp {
  std::string path;
  Tmp() {
    std::string pattern = (fs::temp_directory_path() / "kiv-prepare-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Tmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

PrepareProfile named(std::string name) { return PrepareProfile{ProfileMode::isolated_named, std::move(name)}; }

TEST(BrowserProfileStore, NameRules) {
  struct Case {
    PrepareProfile profile;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {{ProfileMode::isolated_new, std::nullopt}, nullptr},
      {{ProfileMode::isolated_new, std::string("x")}, "profile.name is not valid with mode=isolated_new"},
      {{ProfileMode::isolated_named, std::nullopt}, "profile.name is required with mode=isolated_named"},
      {named(""), "profile.name must be 1-64 ASCII letters, digits, '-' or '_'"},
      {named(std::string(65, 'a')), "profile.name must be 1-64 ASCII letters, digits, '-' or '_'"},
      {named("a b"), "profile.name must be 1-64 ASCII letters, digits, '-' or '_'"},
      {named("caf\xC3\xA9"), "profile.name must be 1-64 ASCII letters, digits, '-' or '_'"},
      {named("../up"), "profile.name must be 1-64 ASCII letters, digits, '-' or '_'"},
      {named(std::string(62, 'a') + "-_"), nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_profile_request(c.profile);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(r) << c.profile.name.value_or("(none)");
    } else {
      ASSERT_TRUE(r) << c.profile.name.value_or("(none)");
      EXPECT_EQ(r->message, c.refusal);
      EXPECT_EQ(r->code, BrowserRefusalCode::browser_consent_required);
    }
  }
}

TEST(BrowserProfileStore, RootResolution) {
  {
    ScopedEnv a("KIV_DRIVER_BROWSER_PROFILE_ROOT", "/tmp/p");
    ScopedEnv b("XDG_STATE_HOME", "/x");
    EXPECT_EQ(std::get<std::string>(driver_profile_root()), "/tmp/p");
  }
  ScopedEnv a("KIV_DRIVER_BROWSER_PROFILE_ROOT", nullptr);
  ScopedEnv h("HOME", "/home/u");
  {
    ScopedEnv b("XDG_STATE_HOME", "/x");
    EXPECT_EQ(std::get<std::string>(driver_profile_root()), "/x/kiv-driver/browser-profiles");
  }
  for (const char* ignored : {"", "relative/state"}) {
    ScopedEnv b("XDG_STATE_HOME", ignored);
    EXPECT_EQ(std::get<std::string>(driver_profile_root()), "/home/u/.local/state/kiv-driver/browser-profiles");
  }
  ScopedEnv b("XDG_STATE_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  auto r = driver_profile_root();
  ASSERT_TRUE(refusal_of(r));
  EXPECT_EQ(refusal_of(r)->message, "could not resolve the current user's driver-owned profile directory");
}

TEST(BrowserProfileStore, FreshProfileHoldsOnlyItsMarker) {
  Tmp tmp;
  const std::string root = tmp.path + "/a/b/profiles";
  auto made = create_or_reuse_isolated_profile({ProfileMode::isolated_new, std::nullopt}, root);
  ASSERT_FALSE(refusal_of(made)) << refusal_of(made)->message;
  const auto& p = std::get<IsolatedProfile>(made);
  EXPECT_TRUE(p.created);
  EXPECT_TRUE(p.ephemeral);
  const auto name = fs::path(p.path).filename().string();
  EXPECT_EQ(name.size(), 45u);
  EXPECT_EQ(name.rfind("isolated-", 0), 0u);
  EXPECT_EQ(name[9 + 14], '4');  // version 4
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(p.path), 0700u);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(p.path)) entries.push_back(e.path().filename().string());
  ASSERT_EQ(entries, std::vector<std::string>{".kiv-driver-owned-profile.json"});
  EXPECT_EQ(mode_of(p.path + "/.kiv-driver-owned-profile.json"), 0600u);
  EXPECT_EQ(read_all(p.path + "/.kiv-driver-owned-profile.json"),
            R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_new"})");
  remove_ephemeral_profile(p);
  EXPECT_FALSE(fs::exists(p.path));
}

TEST(BrowserProfileStore, NamedProfileIsReusedOnlyWhileItsMarkerProvesIt) {
  Tmp tmp;
  auto first = create_or_reuse_isolated_profile(named("work"), tmp.path);
  ASSERT_FALSE(refusal_of(first));
  const auto path = std::get<IsolatedProfile>(first).path;
  EXPECT_EQ(read_all(path + "/.kiv-driver-owned-profile.json"),
            R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_named","name":"work"})");
  auto again = create_or_reuse_isolated_profile(named("work"), tmp.path);
  ASSERT_FALSE(refusal_of(again));
  EXPECT_FALSE(std::get<IsolatedProfile>(again).created);
  EXPECT_FALSE(std::get<IsolatedProfile>(again).ephemeral);
  // A named profile is never removed as ephemeral.
  remove_ephemeral_profile(std::get<IsolatedProfile>(again));
  EXPECT_TRUE(fs::exists(path));

  std::ofstream(path + "/.kiv-driver-owned-profile.json") << R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_named","name":"other"})";
  auto edited = create_or_reuse_isolated_profile(named("work"), tmp.path);
  ASSERT_TRUE(refusal_of(edited));
  EXPECT_EQ(refusal_of(edited)->message, "the requested profile directory exists but is not proven driver-owned");

  // A directory the driver did not make is never adopted.
  fs::create_directory(tmp.path + "/mine");
  auto foreign = create_or_reuse_isolated_profile(named("mine"), tmp.path);
  ASSERT_TRUE(refusal_of(foreign));
  EXPECT_EQ(refusal_of(foreign)->message, "the requested profile directory exists but is not proven driver-owned");
}

TEST(BrowserProfileStore, RootThatIsALinkOrAnotherUsersIsRefusedUnchanged) {
  Tmp tmp;
  const std::string target = tmp.path + "/target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, tmp.path + "/root");
  auto r = create_or_reuse_isolated_profile({ProfileMode::isolated_new, std::nullopt}, tmp.path + "/root");
  ASSERT_TRUE(refusal_of(r));
  EXPECT_EQ(refusal_of(r)->message, "the driver-owned profile root is not a real directory");
  EXPECT_EQ(mode_of(target), 0755u) << "the link's target must not be restricted";
  EXPECT_TRUE(fs::is_empty(target));

  if (::geteuid() == 0) {
    const std::string other = tmp.path + "/other";
    fs::create_directory(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    ::chmod(other.c_str(), 0755);
    auto o = create_or_reuse_isolated_profile({ProfileMode::isolated_new, std::nullopt}, other);
    ASSERT_TRUE(refusal_of(o));
    EXPECT_EQ(refusal_of(o)->message, "the driver-owned profile root is not owned by the current user");
    EXPECT_EQ(mode_of(other), 0755u);
  }
}

TEST(BrowserProfileStore, RemovalNeverFollowsLinks) {
  Tmp tmp;
  const std::string outside = tmp.path + "/outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/keep") << "person's file";
  auto made = create_or_reuse_isolated_profile({ProfileMode::isolated_new, std::nullopt}, tmp.path + "/root");
  const auto p = std::get<IsolatedProfile>(made);
  fs::create_directories(p.path + "/Default/deep");
  fs::create_directory_symlink(outside, p.path + "/Default/deep/link");
  fs::create_symlink(outside + "/keep", p.path + "/filelink");
  remove_ephemeral_profile(p);
  EXPECT_FALSE(fs::exists(p.path));
  EXPECT_EQ(read_all(outside + "/keep"), "person's file");

  // A changed marker leaves the directory alone.
  auto second = std::get<IsolatedProfile>(
      create_or_reuse_isolated_profile({ProfileMode::isolated_new, std::nullopt}, tmp.path + "/root"));
  std::ofstream(second.path + "/.kiv-driver-owned-profile.json") << "{}";
  remove_ephemeral_profile(second);
  EXPECT_TRUE(fs::exists(second.path));
}

TEST(BrowserLaunchCommand, ArgumentsEnvironmentAndProof) {
  Tmp tmp;
  ScopedEnv s1("KIV_DRIVER_BROWSER_NO_SANDBOX", nullptr), s2("KIV_E2E_BROWSER_NO_SANDBOX", nullptr),
      s3("KIV_DRIVER_BROWSER_NO_SECCOMP_SANDBOX", nullptr), s4("XDG_SESSION_TYPE", "x11"),
      s5("KIV_E2E_BROWSER_STDERR", nullptr);
  auto p = std::get<IsolatedProfile>(create_or_reuse_isolated_profile(named("cmd"), tmp.path));
  auto cmd = isolated_launch_command("/usr/lib/chromium/chromium", tmp.path, p, false);
  ASSERT_FALSE(refusal_of(cmd));
  const auto& c = std::get<BrowserLaunchCommand>(cmd);
  EXPECT_EQ(c.program, "/usr/lib/chromium/chromium");
  const std::vector<std::string> expected{"--remote-debugging-pipe",
                                          "--user-data-dir=" + p.path,
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-default-apps",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-extensions",
                                          "--password-store=basic",
                                          "about:blank"};
  EXPECT_EQ(c.args, expected);
  EXPECT_FALSE(c.inherit_stderr);
  const std::string home = p.path + "/.kiv-home";
  EXPECT_EQ(c.environment[0], "HOME=" + home);
  EXPECT_EQ(c.environment[1], "XDG_CONFIG_HOME=" + home + "/.config");
  EXPECT_EQ(mode_of(home), 0700u);

  // Policy-managed browsers keep their extensions and update switches.
  auto managed = std::get<BrowserLaunchCommand>(isolated_launch_command("/x", tmp.path, p, true)).args;
  EXPECT_EQ(std::count(managed.begin(), managed.end(), "--disable-extensions"), 0);
  EXPECT_EQ(managed.size(), expected.size() - 3);

  struct SwitchCase {
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> added;
  };
  const SwitchCase switches[] = {
      {{{"KIV_DRIVER_BROWSER_NO_SANDBOX", "1"}, {"KIV_DRIVER_BROWSER_NO_SECCOMP_SANDBOX", "1"}}, {"--no-sandbox"}},
      {{{"KIV_DRIVER_BROWSER_NO_SANDBOX", "true"}}, {}},
      {{{"KIV_E2E_BROWSER_NO_SANDBOX", "1"}}, {"--no-sandbox"}},
      {{{"KIV_DRIVER_BROWSER_NO_SECCOMP_SANDBOX", "1"}}, {"--disable-seccomp-filter-sandbox"}},
      {{{"XDG_SESSION_TYPE", "Wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", nullptr}},
       {"--ozone-platform=wayland"}},
      {{{"XDG_SESSION_TYPE", "Wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {}},
  };
  for (const auto& sc : switches) {
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    for (auto [k, v] : sc.env) envs.push_back(std::make_unique<ScopedEnv>(k, v));
    auto args = std::get<BrowserLaunchCommand>(isolated_launch_command("/x", tmp.path, p, false)).args;
    std::vector<std::string> extra(args.begin() + 9, args.end() - 1);
    EXPECT_EQ(extra, sc.added) << sc.env.front().first << "=" << (sc.env.front().second ? sc.env.front().second : "");
  }

  // Only a marked profile directly inside the root is launched on.
  const std::string refusal =
      "refusing to launch a browser on a profile that is not proven driver-owned; attach to the user's own browser "
      "with strategy=existing_profile instead";
  IsolatedProfile root_itself = p;
  root_itself.path = tmp.path;
  IsolatedProfile nested = p;
  nested.path = p.path + "/Default";
  fs::create_directory(nested.path);
  IsolatedProfile trailing = p;
  trailing.path = p.path + "/";
  EXPECT_FALSE(refusal_of(isolated_launch_command("/x", tmp.path + "//", trailing, false)));
  for (const auto* bad : {&root_itself, &nested}) {
    auto r = isolated_launch_command("/x", tmp.path, *bad, false);
    ASSERT_TRUE(refusal_of(r)) << bad->path;
    EXPECT_EQ(refusal_of(r)->message, refusal);
  }
  fs::remove(p.path + "/.kiv-driver-owned-profile.json");
  auto unmarked = isolated_launch_command("/x", tmp.path, p, false);
  ASSERT_TRUE(refusal_of(unmarked));
  EXPECT_EQ(refusal_of(unmarked)->message, refusal);
}

TEST(IsolatedLaunchBackoff, PausesGrowAndOnlySuccessClears) {
  IsolatedLaunchLimiter l;
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  l.record_failure(t, false, "a");
  l.record_failure(t, false, "b");
  EXPECT_FALSE(l.check(t));
  l.record_failure(t, false, "boom");
  auto r = l.check(t + std::chrono::milliseconds(29500));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message,
            "Kiv Driver stopped launching isolated browsers after 3 failed launches in a row (last failure: boom). Fix "
            "the cause before retrying; the next launch is allowed in 1s.");
  EXPECT_EQ(to_text(r->detail->get()),
            R"({"reason":"isolated_launch_backoff","consecutive_failures":3,"retry_after_seconds":1,"last_failure":"boom"})");
  EXPECT_EQ(to_text(l.check(t + std::chrono::milliseconds(10200))->detail->get()["retry_after_seconds"]), "19");
  EXPECT_FALSE(l.check(t + std::chrono::seconds(30)));
  const int pauses[] = {60, 120, 240, 480, 600, 600};
  for (int p : pauses) {
    l.record_failure(t, false, "x");
    EXPECT_TRUE(l.check(t + std::chrono::seconds(p) - std::chrono::milliseconds(1)));
    EXPECT_FALSE(l.check(t + std::chrono::seconds(p)));
  }
  l.clear();
  EXPECT_EQ(l.consecutive_failures(), 0u);
  l.record_failure(t, true, "prompt");
  EXPECT_EQ(l.consecutive_failures(), 3u);
  EXPECT_TRUE(l.check(t + std::chrono::seconds(29)));
  l.record_failure(t, true, "prompt");
  EXPECT_EQ(l.consecutive_failures(), 4u);
}

// A platform whose answers a test sets.
class ScriptedPlatform : public BrowserPlatform {
 public:
  BrowserResult<std::string> installed = std::string("/usr/lib/chromium/chromium");
  BrowserResult<PrepareOutcome> reuse = BrowserRefusal(BrowserRefusalCode::browser_requires_setup, "nothing owned");
  std::map<std::uint64_t, BrowserResult<ProcessFingerprint>> fingerprints;
  BrowserProcessIdentity identity;
  int launches = 0;
  int reuses = 0;

  BrowserResult<std::string> installed_browser_executable() override { return installed; }
  BrowserResult<std::string> trusted_browser_executable(const std::string& p) override { return p; }
  std::optional<std::string> forced_extension_policy_file(const std::string&) override { return std::nullopt; }
  BrowserResult<std::shared_ptr<LaunchedBrowser>> launch_isolated_browser(BrowserLaunchCommand,
                                                                        const std::string&) override {
    ++launches;
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          "could not launch an isolated browser process: No such file or directory (os error 2)");
  }
  Task<BrowserResult<BrowserProcessIdentity>> browser_process_identity(std::uint64_t) override { co_return identity; }
  Task<BrowserResult<std::optional<OwnedEndpoint>>> find_owned_endpoint(std::uint64_t) override {
    co_return std::optional<OwnedEndpoint>();
  }
  Task<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::uint64_t pid) override {
    auto it = fingerprints.find(pid);
    if (it == fingerprints.end()) co_return BrowserRefusal(BrowserRefusalCode::browser_binding_stale, "gone");
    co_return it->second;
  }
  Task<BrowserResult<PrepareOutcome>> reuse_owned_endpoint(const PrepareBrowserRequest&) override {
    ++reuses;
    co_return reuse;
  }
};

// A confirmation provider with a name that approves nothing.
class NamedProvider : public ConfirmationProvider {
 public:
  std::string_view provider_id() const override { return "test-host"; }
  Task<Expected<ConfirmationResponse, std::string>> confirm_request(const ProtectedConsentRequest&) override {
    co_return kiv::unexpected(std::string("not asked"));
  }
};

struct Fixture {
  Tmp tmp;
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<BrowserPrepareContext> ctx = std::make_shared<BrowserPrepareContext>(platform);
  Fixture() { ctx->profile_root_override = tmp.path + "/profiles"; }
  ToolResult call(const Json& args) {
    return run_io([&]() -> Task<ToolResult> {
      CallContext call;
      auto r = co_await browser_prepare_call(ctx, args, call);
      co_return r;
    });
  }
};

std::string text_of(const ToolResult& r) { return r.first_text() ? r.first_text()->text : std::string(); }

TEST(BrowserPrepareTool, ArgumentErrors) {
  Fixture f;
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {R"({})",
       "Browser targets and page refs are session-scoped capabilities \xE2\x80\x94 declare an explicit session "
       "(start_session) and pass its id on this call."},
      {R"({"session":"default","pid":1})",
       "Browser targets and page refs are session-scoped capabilities \xE2\x80\x94 declare an explicit session "
       "(start_session) and pass its id on this call."},
      {R"({"session":"s","strategy":"existing_profile","pid":1})",
       "invalid browser preparation strategy (invalid type: string, expected internally tagged enum "
       "PrepareStrategy). Pass an object: \"strategy\": {\"kind\": \"existing_profile\"}, with pid and window_id "
       "from list_windows."},
      {R"({"session":"s","profile":{"name":"x"}})", "invalid browser profile request: missing field `mode`"},
      {R"({"session":"s","profile":{"mode":"isolated_new"},"delivery_mode":"sideways","pid":1})",
       "delivery_mode must be \"background\" or \"foreground\", got \"sideways\""},
      {R"({"session":"s","profile":{"mode":"isolated_new"}})", "Missing required integer field: pid"},
      {R"({"session":"s","profile":{"mode":"isolated_new"},"allow_launch":true,"pid":null})",
       "Missing required integer field: pid"},
      {R"({"session":"s","pid":1.0})", "Missing required integer field: pid"},
  };
  for (const auto& c : cases) {
    auto r = f.call(J(c.args));
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_EQ(text_of(r), c.text) << c.args;
  }
  EXPECT_EQ(f.platform->reuses + f.platform->launches, 0);
}

TEST(BrowserPrepareTool, RoutesAndRefusals) {
  Fixture f;
  // A pid with nothing owned and no launch allowed.
  auto r = f.call(J(R"({"session":"s","pid":42})"));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r),
            "refused (browser_requires_setup): no owned endpoint is available; pass allow_launch=true with an "
            "isolated profile and verified approval");
  EXPECT_EQ(f.platform->reuses, 1);

  // The reuse path answers without launching.
  PrepareOutcome reused;
  reused.action = PrepareAction::already_prepared;
  reused.message = "An owned loopback DevTools endpoint is already available.";
  reused.endpoint = EndpointOwnership{EndpointOwnershipMethod::listening_socket_pid, 42, std::nullopt,
                                     std::string("/proc socket inode owner")};
  reused.prepared_pid = 42;
  f.platform->reuse = reused;
  r = f.call(J(R"({"session":"s","pid":42,"allow_launch":true,"profile":["isolated_new",null]})"));
  EXPECT_EQ(text_of(r), "browser_prepare: endpoint available \xE2\x80\x94 An owned loopback DevTools endpoint is already available.");
  auto s = r.structured_json();
  ASSERT_TRUE(s);
  EXPECT_EQ(to_text((*s)["endpoint_ownership"]),
            R"({"method":"listening_socket_pid","owner_pid":42,"detail":"/proc socket inode owner"})");
  EXPECT_EQ((*s)["side_effects"].size(), 15u);
  for (const auto& [k, v] : (*s)["side_effects"].items()) EXPECT_FALSE(v.get<bool>()) << k;
  EXPECT_EQ(f.platform->launches, 0);

  // No pid: the installed browser, a profile made and removed again after
  // the launch failed, the failure counted.
  r = f.call(J(R"({"session":"s","allow_launch":true,"profile":{"mode":"isolated_new"}})"));
  EXPECT_EQ(text_of(r),
            "refused (browser_route_unavailable): could not launch an isolated browser process: No such file or "
            "directory (os error 2)");
  EXPECT_EQ(f.platform->launches, 1);
  EXPECT_TRUE(fs::is_empty(f.tmp.path + "/profiles"));
  EXPECT_EQ(f.ctx->limiter.consecutive_failures(), 1u);

  // A named profile survives the failure.
  f.call(J(R"({"session":"s","allow_launch":true,"profile":{"mode":"isolated_named","name":"keep"}})"));
  EXPECT_TRUE(fs::exists(f.tmp.path + "/profiles/keep/.kiv-driver-owned-profile.json"));
  f.call(J(R"({"session":"s","allow_launch":true,"profile":{"mode":"isolated_named","name":"keep"}})"));
  EXPECT_EQ(f.platform->launches, 3);
  r = f.call(J(R"({"session":"s","allow_launch":true,"profile":{"mode":"isolated_new"}})"));
  EXPECT_EQ(f.platform->launches, 3) << "the back-off holds the fourth launch";
  EXPECT_NE(text_of(r).find("after 3 failed launches in a row"), std::string::npos) << text_of(r);

  // A pid that is not a Chromium-family browser.
  f.platform->reuse = BrowserRefusal(BrowserRefusalCode::browser_requires_setup, "nothing owned");
  f.platform->identity.recognized_browser = true;
  f.platform->identity.engine = BrowserEngineFamily::gecko;
  f.platform->identity.product = BrowserProduct::firefox;
  r = f.call(J(R"({"session":"s","pid":7,"allow_launch":true,"profile":{"mode":"isolated_new"}})"));
  auto refusal = (*r.structured_json())["refusal"];
  EXPECT_EQ(to_text(refusal["detail"]),
            R"({"operation":"prepare_isolated_profile","engine_family":"gecko","product":"firefox","required_protocol":"webdriver_bidi","limitation":"remote_agent_requires_launch_time_enablement"})");

  // A named browser whose executable cannot be proven.
  f.platform->identity.engine = BrowserEngineFamily::chromium;
  f.platform->identity.product = BrowserProduct::chromium;
  f.platform->fingerprints[7] = ProcessFingerprint{7, 1, std::nullopt};
  r = f.call(J(R"({"session":"s","pid":7,"allow_launch":true,"profile":{"mode":"isolated_new"}})"));
  EXPECT_EQ(text_of(r),
            "refused (browser_route_unavailable): could not prove the requested browser executable for isolated "
            "launch");

  // The person's browser: anchors first.
  r = f.call(J(R"({"session":"s","pid":7,"strategy":{"kind":"existing_profile"}})"));
  EXPECT_EQ(text_of(r),
            "refused (browser_consent_required): strategy=existing_profile requires an exact window_id approval "
            "anchor");
  // Without a confirmation provider standard mode refuses first; with one
  // the launch arguments are refused next.
  r = f.call(J(R"({"session":"s","pid":7,"window_id":5,"allow_launch":true,"strategy":{"kind":"existing_profile"}})"));
  EXPECT_EQ((*r.structured_json())["refusal"]["detail"]["reason"], "launch_grant_required");
  f.ctx->existing_consent->provider = std::make_shared<NamedProvider>();
  r = f.call(J(R"({"session":"s","pid":7,"window_id":5,"allow_launch":true,"strategy":{"kind":"existing_profile"}})"));
  EXPECT_EQ(text_of(r),
            "refused (browser_consent_required): strategy=existing_profile cannot be combined with profile or "
            "allow_launch");
}

TEST(BrowserPrepareTool, BackgroundRefusalAndLifecycle) {
  BrowserRefusal bg(BrowserRefusalCode::background_unavailable, "the browser would come forward");
  auto r = browser_prepare_result(bg, nullptr, std::nullopt);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "browser_prepare refused: the browser would come forward");
  EXPECT_EQ(to_text((*r.structured_json())["escalation"]),
            R"({"recommended":"foreground","reason":"attaching would bring the browser to the front"})");
  auto with_reason = with_refusal_detail(bg, J(R"({"limitation":"same Space"})"));
  EXPECT_EQ((*browser_prepare_result(with_reason, nullptr, std::nullopt).structured_json())["escalation"]["reason"],
            "same Space");

  PrepareOutcome o;
  o.action = PrepareAction::launched_isolated_browser;
  o.message = "m";
  o.endpoint = EndpointOwnership{EndpointOwnershipMethod::spawned_by_driver, 9, std::nullopt, std::nullopt};
  PrepareProfile named_profile{ProfileMode::isolated_named, std::string("n")};
  auto ok = browser_prepare_result(o, &named_profile, std::chrono::seconds(300));
  EXPECT_EQ(to_text((*ok.structured_json())["lifecycle"]),
            R"({"owner":"session","idle_expires_in_seconds":300,"process_ends_with_session":true,"profile_persists_after_session":true})");
  EXPECT_FALSE(ok.structured_json()->contains("lifecycle") &&
               browser_prepare_result(o, nullptr, std::chrono::seconds(300)).structured_json()->contains("lifecycle"));
}

TEST(PreparedBrowserCheck, SameProcessAndNameOnly) {
  auto platform = std::make_shared<ScriptedPlatform>();
  auto ctx = std::make_shared<BrowserPrepareContext>(platform);
  auto add = [&](std::int64_t pid, std::vector<std::string> names, std::optional<ProcessFingerprint> fp) {
    auto e = std::make_shared<PreparedBrowserEntry>();
    e->pid = pid;
    e->names = std::move(names);
    e->fingerprint = fp;
    ctx->prepared.add(e);
  };
  add(10, {"a"}, ProcessFingerprint{10, 100, std::string("/usr/lib/chromium/chromium")});
  add(10, {"a"}, ProcessFingerprint{10, 555, std::nullopt});
  add(11, {"b"}, std::nullopt);
  add(12, {"c"}, ProcessFingerprint{12, 7, std::nullopt});
  auto ask = [&](std::string name, std::int64_t pid) {
    return run_io([&]() -> Task<bool> {
      auto r = co_await find_prepared_browser(ctx, name, pid);
      co_return r;
    });
  };
  platform->fingerprints[10] = ProcessFingerprint{10, 100, std::string("/usr/lib/chromium/chromium")};
  platform->fingerprints[11] = ProcessFingerprint{11, 1, std::nullopt};
  platform->fingerprints[12] = ProcessFingerprint{12, 7, std::string("/anything")};
  EXPECT_TRUE(ask("a", 10));
  EXPECT_FALSE(ask("other", 10));
  EXPECT_FALSE(ask("b", 11)) << "no recorded fingerprint";
  EXPECT_TRUE(ask("c", 12)) << "a missing executable never decides";
  platform->fingerprints[10] = ProcessFingerprint{10, 555, std::string("/usr/lib/chromium/chromium")};
  EXPECT_FALSE(ask("a", 10)) << "pid reused: only the first entry decides";
  platform->fingerprints.erase(12);
  EXPECT_FALSE(ask("c", 12));
  EXPECT_EQ(ctx->prepared.remove_name("a"), 2u);
  EXPECT_EQ(ctx->prepared.size(), 2u);
}

}  // namespace
}  // namespace kiv::core
