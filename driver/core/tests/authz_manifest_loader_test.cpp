#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authz_test_support.hpp"
#include "kiv/core/authz/capability_manifest.hpp"

namespace kiv::core {
namespace {

using authz_testing::ManualClock;
using authz_testing::TempDir;

class AuthzManifestLoader : public ::testing::Test {
 protected:
  // Loads `body` written to a file; gives the manifest or the error text.
  Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string> load(const std::string& body) {
    std::string path = dir_.write("manifest-" + std::to_string(n_++) + ".yaml", body);
    return load_capability_manifest(path, clock_);
  }
  std::string error(const std::string& body) {
    auto r = load(body);
    return r ? std::string("<loaded>") : r.error();
  }
  TempDir dir_;
  ManualClock clock_;
  int n_ = 0;
};

constexpr const char* kV3 = "version: 3\nallow:\n  tools: [click]\n";

TEST_F(AuthzManifestLoader, FileAndParseFailures) {
  std::string missing = dir_ / "nope.yaml";
  auto r = load_capability_manifest(missing, clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to read capability manifest " + missing + ": No such file or directory");
  std::string empty = dir_.write("empty.yaml", "");
  EXPECT_EQ(load_capability_manifest(empty, clock_).error(), "capability manifest " + empty + " is empty");
  std::string space = dir_.write("space.yaml", " ");
  EXPECT_EQ(load_capability_manifest(space, clock_).error(),
            "failed to parse capability manifest " + space + ": EOF while parsing a value");
  std::string two = dir_.write("two.yaml", std::string(kV3) + "---\n" + kV3);
  EXPECT_EQ(load_capability_manifest(two, clock_).error(),
            "failed to parse capability manifest " + two +
                ": deserializing from YAML containing more than one document is not supported");
  std::string noversion = dir_.write("nover.yaml", "allow:\n  tools: [click]\n");
  EXPECT_EQ(load_capability_manifest(noversion, clock_).error(),
            "failed to parse capability manifest " + noversion + ": missing field `version` at line 1 column 1");
}

TEST_F(AuthzManifestLoader, DocumentRulesInLoadOrder) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"version: 4\n", "unsupported capability manifest version 4; expected 1, 2, or 3"},
      {"version: 0\n", "unsupported capability manifest version 0; expected 1, 2, or 3"},
      {"version: 2\nmode: Bounded\nexpires_after: 8h\nidle_timeout: 30m\nallow: {tools: [click]}\n",
       "legacy capability manifest mode must be bounded"},
      {"version: 1\nexpires_after: 8h\nidle_timeout: 30m\n", "legacy capability manifest mode must be bounded"},
      {"version: 2\nmode: bounded\nidle_timeout: 30m\n",
       "legacy capability manifests require expires_after and idle_timeout"},
      {"version: 3\nmode: bounded\n", "capability manifest version 3 must not declare mode"},
      {"version: 3\nexpires_after: ''\n", "invalid duration ''; use forms such as 30m or 8h"},
      {"version: 3\nexpires_after: -5m\n", "invalid duration '-5m'; use forms such as 30m or 8h"},
      {"version: 3\nexpires_after: 30 m\n", "invalid duration '30 m'; use forms such as 30m or 8h"},
      {"version: 3\nexpires_after: 1.5h\n", "invalid duration '1.5h'; use forms such as 30m or 8h"},
      {"version: 3\nexpires_after: m\n", "invalid duration 'm'; use forms such as 30m or 8h"},
      {"version: 3\nexpires_after: 30M\n", "invalid duration unit in '30M'; expected s, m, or h"},
      {"version: 3\nexpires_after: \"30\xC3\xA9\"\n", "invalid duration unit in '30\xC3\xA9'; expected s, m, or h"},
      {"version: 3\nexpires_after: 1441m\n", "expires_after must be greater than zero and no more than 24h"},
      {"version: 3\nexpires_after: 0h\n", "expires_after must be greater than zero and no more than 24h"},
      {"version: 3\nexpires_after: 30m\nidle_timeout: 8h\n",
       "idle_timeout must be greater than zero and no more than expires_after when both are declared"},
      {"version: 3\nidle_timeout: 0s\n",
       "idle_timeout must be greater than zero and no more than expires_after when both are declared"},
      {"version: 3\nallow:\n  tools: [Click]\n", "capability manifest allow.tools contains unknown or unreviewed tool 'Click'"},
      {"version: 3\nallow:\n  tools: ['']\n", "capability manifest allow.tools contains unknown or unreviewed tool ''"},
      {"version: 3\nallow:\n  tools: ['browser_prepare[profile.mode=isolated]']\n",
       "capability manifest allow.tools contains unknown or unreviewed tool 'browser_prepare[profile.mode=isolated]'"},
      {"version: 3\nallow:\n  tools: [type_text, type_text_chars]\n", "capability manifest allow.tools repeats 'type_text'"},
      {"version: 3\nallow:\n  tools: [click]\ndeny:\n  tools: [nope]\n",
       "capability manifest deny.tools contains unknown or unreviewed tool 'nope'"},
      {"version: 3\nallow:\n  tools: [click]\nask:\n  tools: []\n",
       "capability manifest version 3 does not support ask.tools"},
      {"version: 3\n", "capability manifest allow.tools must not be empty"},
      {"version: 3\nallow:\n  tools: [click]\ndeny:\n  tools: [click]\n",
       "capability manifest tool 'click' appears in more than one decision set"},
      {"version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [zoom]}\n"
       "deny: {tools: [click]}\nask: {tools: [click]}\n",
       "capability manifest tool 'click' appears in more than one decision set"},
      {"version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\nallow: {tools: [click]}\nask: {tools: [click]}\n",
       "capability manifest tool 'click' appears in more than one decision set"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.body), c.error) << c.body;
}

TEST_F(AuthzManifestLoader, AcceptedDocumentsAndDerivedValues) {
  auto v2 = load("version: 2\nmode: autonomous\nexpires_after: 8h\nidle_timeout: 30m\n"
                 "allow:\n  tools: [' click ', run_actions, type_text_chars]\nask:\n  tools: [zoom]\n");
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ((*v2)->allow, (std::set<std::string>{"click", "run_steps", "type_text"}));
  EXPECT_EQ((*v2)->deny, (std::set<std::string>{"zoom"}));
  EXPECT_TRUE((*v2)->ask.empty());
  EXPECT_EQ((*v2)->idle_timeout, 1800u);
  EXPECT_EQ((*v2)->expires_at_ms, unix_millis(clock_) + 8 * 3600 * 1000);
  EXPECT_EQ((*v2)->tool_decision("type_text_chars"), ManifestToolDecision::allowed);
  EXPECT_EQ((*v2)->tool_decision("zoom"), ManifestToolDecision::denied);
  EXPECT_EQ((*v2)->tool_decision("drag"), ManifestToolDecision::outside);

  for (const char* ok : {"version: 3\nallow: {tools: [click]}\nask: ~\n", "version: 3\nallow: {tools: [click]}\n",
                         "version: 3\nexpires_after: 24h\nallow: {tools: [click]}\n",
                         "version: 3\nexpires_after: 86400s\nidle_timeout: ' 86400s '\nallow: {tools: [click]}\n",
                         "version: 3\nexpires_after: +30m\nidle_timeout: 30m\nallow: {tools: [click]}\n",
                         "version: 3\nidle_timeout: 99999h\nallow: {tools: [click]}\n"})
    EXPECT_EQ(error(ok), "<loaded>") << ok;
  auto plus = load("version: 3\nexpires_after: +30m\nallow: {tools: [click]}\n");
  ASSERT_TRUE(plus);
  EXPECT_EQ((*plus)->expires_at_ms, unix_millis(clock_) + 1800 * 1000);
  auto none = load(kV3);
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->expires_at_ms);
  EXPECT_FALSE((*none)->idle_timeout);
}

TEST_F(AuthzManifestLoader, DigestCoversVersionLabelAndEveryByte) {
  const std::string body = std::string(kV3) + "# note\n";
  auto a = load(body);
  auto b = load(body);
  auto c = load(std::string(kV3) + "# other note\n");
  auto v2 = load("version: 2\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\nallow:\n  tools: [click]\n");
  ASSERT_TRUE(a && b && c && v2);
  EXPECT_EQ((*a)->digest.size(), 64u);
  EXPECT_EQ((*a)->digest, (*b)->digest);
  EXPECT_NE((*a)->digest, (*c)->digest);
  // The label "kiv-driver-capability-manifest-v3", a zero byte, then the file.
  std::string expected_input = std::string("kiv-driver-capability-manifest-v3") + '\0' + body;
  std::string path = dir_.write("raw.bin", expected_input);
  // sha256 of that stream, computed independently of the loader.
  std::string cmd = "sha256sum " + path + " > " + path + ".sum";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream sum(path + ".sum");
  std::string hex;
  sum >> hex;
  EXPECT_EQ((*a)->digest, hex);
}

TEST_F(AuthzManifestLoader, DurationWords) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {{"30m", 1800},      {"8h", 28800},      {"+30m", 1800}, {" 45s ", 45},
                        {"18446744073709551615h", UINT64_MAX},  {"0s", 0},      {"-1s", std::nullopt},
                        {"+", std::nullopt}, {"1e3s", std::nullopt}, {"s", std::nullopt}};
  for (const auto& c : cases) {
    auto r = parse_manifest_duration(c.text);
    if (c.seconds) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.seconds) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST_F(AuthzManifestLoader, ResourceChecks) {
  const std::string dir = dir_.mkdir("data");
  dir_.write("data/file.txt", "x");
  dir_.symlink(dir_ / "missing-target", "dangling");
  dir_.symlink(dir, "data-link");
  auto res = [&](const std::string& version, const std::string& resources) {
    std::string head = version == "3" ? "version: 3\n"
                                      : "version: " + version + "\nmode: bounded\nexpires_after: 1h\nidle_timeout: 1h\n";
    return error(head + "allow:\n  tools: [browser_click]\nresources:\n" + resources);
  };
  struct Case {
    std::string version, resources, error;
  };
  const Case cases[] = {
      {"3", "  browser:\n    existing_profiles: [{pid: 0, window_id: 1}]\n",
       "browser existing_profiles entries require positive pid and window_id"},
      {"3", "  browser:\n    existing_profiles: [{pid: 1, window_id: 0}]\n",
       "browser existing_profiles entries require positive pid and window_id"},
      {"3", "  browser:\n    existing_profiles: [{pid: 1, window_id: 2}, {pid: 1, window_id: 2}]\n",
       "browser existing_profiles repeats pid 1 window 2"},
      {"1", "  browser:\n    profiles: [{kind: nonsense}]\n", "browser profiles require capability manifest version 2 or later"},
      {"2", "  browser:\n    profiles: [{kind: ' Isolated '}]\n",
       "unsupported browser profile kind 'Isolated'; expected isolated or existing_profile"},
      {"3", "  browser:\n    profiles: [{kind: 5}]\n",
       "unsupported browser profile kind '5'; expected isolated or existing_profile"},
      {"3", "  browser:\n    origins: ['https://example.com/path']\n",
       "browser origin 'https://example.com/path' must be an exact canonical origin without a path"},
      {"3", "  browser:\n    origins: ['https://Example.com']\n",
       "browser origin 'https://Example.com' must be an exact canonical origin without a path"},
      {"3", "  browser:\n    origins: ['https://example.com:443']\n",
       "browser origin 'https://example.com:443' must be an exact canonical origin without a path"},
      {"3", "  browser:\n    origins: ['https://u@example.com']\n",
       "browser origin 'https://u@example.com' must be an exact canonical origin without a path"},
      {"3", "  browser:\n    origins: ['https://example.com?q']\n",
       "browser origin 'https://example.com?q' must be an exact canonical origin without a path"},
      {"3", "  browser:\n    origins: ['https://example.com', 'https://example.com/']\n",
       "browser origins repeats 'https://example.com'"},
      {"3", "  browser:\n    origins: ['ftp://example.com']\n",
       "browser URL or origin 'ftp://example.com' must use http or https"},
      {"3", "  desktop:\n    applications: [-3]\n", "desktop applications entries must be positive pids"},
      {"3", "  desktop:\n    applications: [3, 3]\n", "desktop applications repeats pid 3"},
      {"1", "  apps: [{bundle_id: a}]\n", "application identity resources require capability manifest version 2 or later"},
      {"3", "  apps: [{bundle_id: a, executable: /bin/sh}]\n",
       "each application resource must declare exactly one of bundle_id or executable"},
      {"3", "  apps: [{}]\n", "each application resource must declare exactly one of bundle_id or executable"},
      {"3", "  apps: [{executable: bin/sh}]\n", "application executable identities must be canonical absolute paths"},
      {"3", "  apps: [{executable: '" + dir_ / "dangling/x" + "'}]\n", "path contains a broken symbolic link"},
      {"3", "  apps: [{bundle_id: a, windows: All}]\n", "unsupported application windows scope 'All'; expected all"},
      {"3", "  apps: [{bundle_id: a, terminate: never}]\n",
       "unsupported application terminate scope 'never'; expected deny, driver_launched, or any"},
      {"3", "  apps: [{bundle_id: a}, {bundle_id: ' a '}]\n", "application resources repeat an identity"},
      {"3", "  desktop:\n    windows: [{pid: 1, window_id: 0}]\n",
       "desktop windows entries require positive pid and window_id"},
      {"3", "  desktop:\n    windows: [{pid: 1, window_id: 2}, {pid: 1, window_id: 2}]\n",
       "desktop windows repeats pid 1 window 2"},
      {"3", "  files:\n    read: [/]\n", "files.read path '/' must not name a filesystem root"},
      {"3", "  files:\n    read: ['" + dir + "/']\n", "files.read path '" + dir + "/' must not end with a directory separator"},
      {"3", "  files:\n    read: ['" + dir + "/../x']\n",
       "files.read path '" + dir + "/../x' must be absolute and contain no '..' components"},
      {"3", "  files:\n    read: [relative/x]\n",
       "files.read path 'relative/x' must be absolute and contain no '..' components"},
      {"3", "  files:\n    write: ['" + dir_ / "dangling" + "']\n",
       "files.write path '" + dir_ / "dangling" + "' could not be resolved safely: path contains a broken symbolic link"},
      {"3", "  files:\n    write: ['" + dir + "/file.txt/x']\n",
       "files.write path '" + dir + "/file.txt/x' could not be resolved safely: an ancestor of the path is not a directory"},
      {"1", "  files:\n    read: [{dir: /tmp}]\n", "files.read directory roots require capability manifest version 2 or later"},
      {"3", "  files:\n    read: [{dir: '" + dir + "/file.txt'}]\n", "files.read directory root must name a directory"},
      {"3", "  files:\n    read: [{dir: '" + dir + "'}, {dir: '" + dir_ / "data-link" + "'}]\n",
       "files.read repeats directory root '" + dir + "'"},
      {"3", "  files:\n    deny: ['" + dir + "', '" + dir_ / "data-link" + "']\n", "files.deny repeats path '" + dir + "'"},
      {"3", "  clipboard:\n    system_clipboard:\n      content_kind: []\n",
       "clipboard system_clipboard content_kind must not be empty"},
      {"3", "  clipboard:\n    system_clipboard:\n      content_kind: [html]\n",
       "unsupported clipboard content_kind 'html'; expected types, text, image, or file_url"},
      {"3", "  clipboard:\n    system_clipboard:\n      content_kind: [text, ' text']\n",
       "clipboard content_kind repeats 'text'"},
      {"3", "  processes:\n    terminate: [0]\n", "processes.terminate entries must be positive pids"},
      {"3", "  driver_configuration:\n    changes: [{key: capture_scope, value: 1}]\n",
       "driver_configuration changes require a non-retired config key"},
      {"3", "  driver_configuration:\n    changes: [{key: ' ', value: 1}]\n",
       "driver_configuration changes require a non-retired config key"},
      {"3", "  driver_configuration:\n    changes: [{key: a, value: 1}, {key: ' a', value: 1}]\n",
       "driver_configuration changes repeats exact change 'a'"},
      {"2", "  computer_history:\n    operations: [status]\n",
       "computer_history resources require capability manifest version 3"},
      {"3", "  computer_history:\n    operations: [delete]\n",
       "unsupported computer_history operation 'delete'; expected status or query"},
      {"3", "  computer_history:\n    operations: [status, status]\n", "computer_history operations repeats 'status'"},
  };
  for (const auto& c : cases) EXPECT_EQ(res(c.version, c.resources), c.error) << c.resources;

  // Accepted forms.
  for (const auto& ok : std::vector<std::pair<std::string, std::string>>{
           {"3", "  browser:\n    existing_profiles: [{pid: 1, window_id: 2}, {pid: 1, window_id: 3}]\n"},
           {"2", "  browser:\n    profiles: [{kind: ' existing_profile '}, {kind: isolated}, {kind: isolated}]\n"},
           {"3", "  browser:\n    origins: ['https://example.com//', ' http://localhost:8080 ', about:blank]\n"},
           {"3", "  apps: [{bundle_id: '   ', executable: '" + dir + "/not-yet/app'}]\n"},
           {"3", "  files:\n    read: ['" + dir + "', '" + dir_ / "data-link" + "', ' " + dir + "/a.txt ']\n"},
           {"3", "  files:\n    read: [{dir: '" + dir + "', recursive: true}, {dir: '" + dir + "'}, {dir: '" + dir +
                     "/later'}]\n"},
           {"2", "  computer_history:\n    operations: []\n"},
           {"3", "  driver_configuration:\n    changes: [{key: a, value: 1}, {key: a, value: 2}, {key: a, value: 1.0}]\n"},
       })
    EXPECT_EQ(res(ok.first, ok.second), "<loaded>") << ok.second;
}

TEST_F(AuthzManifestLoader, OriginScopedManifestsKeepPageTools) {
  const std::string origins = "resources:\n  browser:\n    origins: ['https://example.com']\n";
  EXPECT_EQ(error("version: 3\nallow:\n  tools: [browser_click, click]\n" + origins),
            "origin-scoped capability manifests cannot allow 'click' because it bypasses the typed browser origin "
            "adapter");
  EXPECT_EQ(error("version: 3\nallow:\n  tools: [type_text_chars]\n" + origins),
            "origin-scoped capability manifests cannot allow 'type_text' because it bypasses the typed browser origin "
            "adapter");
  EXPECT_EQ(error("version: 3\nallow:\n  tools: [browser_click]\ndeny:\n  tools: [click]\n" + origins), "<loaded>");
  EXPECT_EQ(error("version: 3\nallow:\n  tools: [click]\n"), "<loaded>");
}

TEST_F(AuthzManifestLoader, ResolvedValues) {
  const std::string dir = dir_.mkdir("data");
  dir_.symlink(dir, "link");
  auto m = load("version: 3\nallow: {tools: [browser_click]}\nresources:\n"
                "  apps:\n    - {executable: '" + dir_ / "link/bin/app" + "', launch: true, terminate: driver_launched}\n"
                "    - {bundle_id: ' org.example ', windows: all}\n"
                "  files:\n    read: ['" + dir_ / "link" + "', '" + dir + "']\n"
                "    deny: ['" + dir_ / "link/secret" + "']\n"
                "  browser:\n    origins: ['https://example.com///']\n    profiles: [{kind: existing_profile}]\n");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ((*m)->applications.size(), 2u);
  EXPECT_EQ((*m)->applications[0], (ApplicationGrant{std::nullopt, dir + "/bin/app", true, true,
                                                      TerminateScope::driver_launched}));
  EXPECT_EQ((*m)->applications[1], (ApplicationGrant{"org.example", std::nullopt, false, true, TerminateScope::deny}));
  EXPECT_EQ((*m)->files_read.paths, (std::set<std::string>{dir}));
  EXPECT_EQ((*m)->files_deny(), (std::vector<std::string>{dir + "/secret"}));
  EXPECT_EQ((*m)->browser_origins, (std::set<std::string>{"https://example.com"}));
  EXPECT_TRUE((*m)->existing_profile_declared);
}

TEST(ResolvePathSafely, WalksToTheDeepestExistingAncestor) {
  TempDir dir;
  dir.mkdir("a");
  dir.write("f", "x");
  EXPECT_EQ(resolve_path_safely(dir / "a/b/c").value(), dir / "a/b/c");
  EXPECT_EQ(resolve_path_safely(dir / "a//./b").value(), dir / "a/b");
  EXPECT_EQ(resolve_path_safely(dir / "f/x").error(), "an ancestor of the path is not a directory");
  EXPECT_EQ(resolve_path_safely(dir / "missing/../x").error(), "path has no existing ancestor");
}

}  // namespace
}  // namespace kiv::core
