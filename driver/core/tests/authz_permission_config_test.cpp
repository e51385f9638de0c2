#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "authz_test_support.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/authz/session_authorization.hpp"

namespace kiv::core {
namespace {

using authz_testing::TempDir;

TEST(PermissionMode, ValuesAndBypassFlag) {
  struct Case {
    std::optional<std::string_view> value;
    bool bypass;
    std::optional<PermissionMode> mode;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, false, PermissionMode::standard, ""},
      {"standard", false, PermissionMode::standard, ""},
      {"bounded", false, PermissionMode::bounded, ""},
      {"autonomous", false, PermissionMode::bounded, ""},
      {"unrestricted", true, PermissionMode::unrestricted, ""},
      {"yolo", true, PermissionMode::unrestricted, ""},
      {"Standard", false, std::nullopt, "unknown permission mode 'Standard'; expected standard, bounded, or unrestricted"},
      {" bounded", false, std::nullopt, "unknown permission mode ' bounded'; expected standard, bounded, or unrestricted"},
      {"", false, std::nullopt, "unknown permission mode ''; expected standard, bounded, or unrestricted"},
      {"yolo", false, std::nullopt,
       "permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup"},
      {"bounded", true, std::nullopt,
       "--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode"},
      {std::nullopt, true, std::nullopt,
       "--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode"},
  };
  for (const auto& c : cases) {
    auto r = permission_mode_from_values(c.value, c.bypass);
    if (c.mode) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.mode);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(PermissionMode, FlagWords) {
  for (const char* on : {"1", "TRUE", "  yes  ", "On", "\u3000on"}) EXPECT_TRUE(flag_text_enabled(on)) << on;
  for (const char* off : {"2", "y", "enabled", "", "0", "\xFFtrue"}) EXPECT_FALSE(flag_text_enabled(off)) << off;
  ::setenv("KIV_AUTHZ_TEST_FLAG", " true ", 1);
  EXPECT_TRUE(env_flag_enabled("KIV_AUTHZ_TEST_FLAG"));
  ::unsetenv("KIV_AUTHZ_TEST_FLAG");
  EXPECT_FALSE(env_flag_enabled("KIV_AUTHZ_TEST_FLAG"));
}

TEST(PolicyDigest, DirectoryOfRegoFilesInNameOrder) {
  TempDir dir;
  dir.write("p/a.rego", "package a");
  dir.write("p/B.REGO", "package b");
  dir.write("p/c.txt", "ignored");
  dir.write("p/.rego", "hidden, no extension");
  dir.mkdir("p/d.rego");
  auto digest = policy_digest(dir / "p");
  ASSERT_TRUE(digest) << digest.error();

  // The framed stream, built by hand: label and zero byte, then for B.REGO and
  // a.rego (byte order) the name and content, each with its length as a
  // big-endian 64-bit number.
  auto be64 = [](std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
    return s;
  };
  std::string stream = std::string("kiv-driver-policy-v1", 20) + '\0';
  for (auto [name, content] : {std::pair{"B.REGO", "package b"}, std::pair{"a.rego", "package a"}})
    stream += be64(std::string(name).size()) + name + be64(std::string(content).size()) + content;
  std::string raw = dir.write("stream.bin", stream);
  ASSERT_EQ(std::system(("sha256sum " + raw + " > " + raw + ".sum").c_str()), 0);
  std::ifstream sum(raw + ".sum");
  std::string hex;
  sum >> hex;
  EXPECT_EQ(*digest, hex);

  // A single file is hashed whatever its extension; an empty directory has
  // the digest of the framing alone.
  EXPECT_TRUE(policy_digest(dir / "p/c.txt"));
  dir.mkdir("empty");
  std::string frame = dir.write("frame.bin", std::string("kiv-driver-policy-v1", 20) + '\0');
  ASSERT_EQ(std::system(("sha256sum " + frame + " > " + frame + ".sum").c_str()), 0);
  std::ifstream fsum(frame + ".sum");
  fsum >> hex;
  EXPECT_EQ(policy_digest(dir / "empty").value(), hex);
  EXPECT_EQ(policy_digest(dir / "missing").error(), "failed to read policy directory " + dir / "missing");
}

TEST(ConfiguredPolicy, UnsetMissingAndLoaded) {
  TempDir dir;
  ::unsetenv("KIV_AUTHZ_TEST_POLICY");
  auto unset = load_configured_policy("KIV_AUTHZ_TEST_POLICY");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
  ::setenv("KIV_AUTHZ_TEST_POLICY", (dir / "absent.rego").c_str(), 1);
  EXPECT_EQ(load_configured_policy("KIV_AUTHZ_TEST_POLICY").error(),
            "configured permission policy path does not exist: " + dir / "absent.rego");
  std::string yaml = dir.write("policy.yaml", "allow:\n  - click\n");
  ::setenv("KIV_AUTHZ_TEST_POLICY", yaml.c_str(), 1);
  auto loaded = load_configured_policy("KIV_AUTHZ_TEST_POLICY");
  if (loaded) {
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->digest, policy_digest(yaml).value());
    EXPECT_NE((*loaded)->policy, nullptr);
  } else {
    // The loader's own message, passed on unchanged.
    EXPECT_FALSE(loaded.error().empty());
  }
  ::unsetenv("KIV_AUTHZ_TEST_POLICY");
}

TEST(ManifestEnvironment, CurrentAndDeprecatedVariables) {
  EXPECT_EQ(capability_manifest_path(std::nullopt, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(capability_manifest_path("/a", std::nullopt).value(), std::optional<std::string>("/a"));
  EXPECT_EQ(capability_manifest_path(std::nullopt, "/b").value(), std::optional<std::string>("/b"));
  EXPECT_EQ(capability_manifest_path("/a", "/a").value(), std::optional<std::string>("/a"));
  EXPECT_EQ(capability_manifest_path("/a", "/b").error(),
            "KIV_DRIVER_CAPABILITY_MANIFEST_FILE conflicts with deprecated KIV_DRIVER_SESSION_POLICY_FILE");
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

// The process-wide values are computed once per process, so each case runs
// in a child process of its own.
TEST(StoredConfigurationDeathTest, ComputedOnceAndKept) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        ::setenv("KIV_DRIVER_PERMISSION_MODE", "yolo", 1);
        ::unsetenv("KIV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS");
        const auto& first = configured_permission_mode();
        ::setenv("KIV_DRIVER_PERMISSION_MODE", "standard", 1);
        const auto& second = configured_permission_mode();
        bool ok = !first && &first == &second &&
                  second.error() ==
                      "permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup";
        auto runtime = runtime_authorization_from_env(RuntimeId{});
        ok = ok && !runtime && runtime.error() == second.error();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        authz_testing::TempDir dir;
        std::string m = dir.write("m.yaml", "version: 3\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n");
        ::setenv("KIV_DRIVER_PERMISSION_MODE", "autonomous", 1);
        ::unsetenv("KIV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS");
        ::unsetenv("KIV_DRIVER_POLICY_FILE");
        ::unsetenv("KIV_DRIVER_MANAGED_POLICY_FILE");
        ::setenv("KIV_DRIVER_CAPABILITY_MANIFEST_FILE", m.c_str(), 1);
        ::setenv("KIV_DRIVER_SESSION_POLICY_FILE", m.c_str(), 1);
        // std::exit runs no destructor: the folder goes first.
        auto finish = [&](int code) {
          std::filesystem::remove_all(dir.path());
          std::exit(code);
        };
        auto runtime = runtime_authorization_from_env(RuntimeId{});
        if (!runtime) finish(2);
        auto a = new_session_authorization(*runtime);
        auto b = new_session_authorization(*runtime);
        if (!a || !b) finish(3);
        bool ok = (*a)->mode == PermissionMode::bounded && (*a)->lease == (*b)->lease && (*a)->manifest != nullptr;
        finish(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::core
