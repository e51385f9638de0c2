#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kiv/sdk/options.hpp"

namespace kiv::sdk {
namespace {

const char* const kVariables[] = {
    "KIV_DRIVER_PERMISSION_MODE",          "KIV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS",
    "KIV_DRIVER_DISABLE_UNRESTRICTED",     "KIV_DRIVER_CAPABILITY_MANIFEST_FILE",
    "KIV_DRIVER_SESSION_POLICY_FILE",      "KIV_DRIVER_CAPABILITY_MANIFEST_APPROVED",
    "KIV_DRIVER_SESSION_POLICY_APPROVED",  "KIV_DRIVER_POLICY_FILE",
    "KIV_DRIVER_MANAGED_POLICY_FILE",
};

void clear_environment() {
  for (const char* v : kVariables) unsetenv(v);
}

std::string ceiling(const char* extra = "") {
  return std::string(R"({"authorization":{"allowed_modes":["standard","autonomous"],"compatibility_mode":"standard",)"
                     R"("unrestricted_acknowledged":false,"max_session_ttl_seconds":3600,"max_idle_ttl_seconds":600)") +
         extra + "}}";
}

Expected<DirectRuntimeOptions, std::string> resolve_text(const std::string& text) {
  auto doc = parse_driver_options_text(text);
  if (!doc) return unexpected("reader: " + doc.error());
  return resolve_runtime_options(std::move(*doc));
}

TEST(DriverOptions, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  } cases[] = {
      {"{}", nullptr},
      {R"({"authorization":null})", nullptr},
      {R"({"cli_client_compatibility":true})", nullptr},
      {R"([true])", nullptr},
      {R"({"authorization":{}})", "missing field `allowed_modes`"},
      {R"({"other":1})", "unknown field `other`, expected `cli_client_compatibility` or `authorization`"},
      {R"({"cli_client_compatibility":true,"cli_client_compatibility":false})",
       "duplicate field `cli_client_compatibility`"},
      {R"("x")", "invalid type: string \"x\", expected struct AbiDriverOptions"},
      {R"([true,null,3])", "invalid length 3, expected fewer elements in array"},
      {R"({"authorization":{"allowed_modes":["standard"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":1,"max_idle_ttl_seconds":1,"extra":1}})",
       "unknown field `extra`, expected one of `allowed_modes`, `compatibility_mode`, "
       "`compatibility_capability_manifest_path`, `compatibility_bounded_manifest_path`, `unrestricted_acknowledged`, "
       "`max_session_ttl_seconds`, `max_idle_ttl_seconds`"},
      {R"({"authorization":{"allowed_modes":["yolo"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":1,"max_idle_ttl_seconds":1}})",
       "unknown variant `yolo`, expected one of `standard`, `autonomous`, `bounded`, `unrestricted`"},
      {R"({"authorization":[["standard"],"standard"]})",
       "invalid length 4, expected struct AbiRuntimeAuthorizationOptions with 7 elements"},
      {R"({"authorization":[["standard"],{"bounded":null},null,null,false,10,5]})", nullptr},
      {R"({"authorization":[["standard"],{"bounded":1},null,null,false,10,5]})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    auto r = parse_driver_options_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto modes = parse_driver_options_text(R"({"authorization":[["autonomous"],{"bounded":null},null,null,false,10,5]})");
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->authorization->allowed_modes[0].mode, TrustedSessionMode::bounded);
  EXPECT_EQ(modes->authorization->compatibility_mode.mode, TrustedSessionMode::bounded);
  EXPECT_EQ(to_text(mode_names_json({"standard", "bounded"})), R"(["standard","bounded"])");
}

TEST(DriverOptions, NoCeilingReadsNothingOfTheEnvironment) {
  // Invalid values everywhere make no difference without a ceiling.
  setenv("KIV_DRIVER_PERMISSION_MODE", "nonsense", 1);
  setenv("KIV_DRIVER_CAPABILITY_MANIFEST_FILE", "/nonexistent", 1);
  auto r = resolve_text(R"({"cli_client_compatibility":true})");
  clear_environment();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cli_client_compatibility);
  EXPECT_FALSE(r->authorization_ceiling);
  EXPECT_FALSE(r->permission_mode);
  EXPECT_FALSE(r->capability_manifest);
  EXPECT_TRUE(r->prepare_session_environment);
  EXPECT_FALSE(r->agent_cursor_enabled);
  EXPECT_EQ(r->cursor, default_cursor_settings());
  EXPECT_EQ(r->cursor.theme_name, "default");
  EXPECT_EQ(r->cursor.theme_id, "kiv.default");
}

TEST(DriverOptions, CeilingRulesWithoutEnvironment) {
  clear_environment();
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {ceiling(), nullptr},
      {R"({"authorization":{"allowed_modes":[],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":3600,"max_idle_ttl_seconds":600}})",
       "runtime authorization ceiling must allow at least one mode"},
      {R"({"authorization":{"allowed_modes":["standard","standard"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":3600,"max_idle_ttl_seconds":3600}})",
       nullptr},
      {R"({"authorization":{"allowed_modes":["standard"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":3600,"max_idle_ttl_seconds":7200}})",
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {R"({"authorization":{"allowed_modes":["standard"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":3600,"max_idle_ttl_seconds":0}})",
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {R"({"authorization":{"allowed_modes":["unrestricted"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":10,"max_idle_ttl_seconds":5}})",
       "unrestricted runtime ceiling requires trusted launch-time acknowledgement"},
      {ceiling(R"(,"compatibility_capability_manifest_path":"/a","compatibility_bounded_manifest_path":"/b")"),
       "compatibility capability manifest path conflicts with its deprecated bounded-manifest alias"},
      {ceiling(R"(,"compatibility_capability_manifest_path":"/nonexistent/m.yaml")"), "!load"},
  };
  for (const auto& c : cases) {
    auto r = resolve_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_TRUE(r->authorization_ceiling->explicit_ceiling);
      EXPECT_EQ(r->permission_mode, TrustedSessionMode::standard);
    } else if (std::string(c.error) == "!load") {
      EXPECT_FALSE(r) << c.text;  // the manifest loader's own message
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto r = resolve_text(ceiling());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->authorization_ceiling->max_session_ttl, std::chrono::seconds(3600));
  EXPECT_EQ(r->authorization_ceiling->max_idle_ttl, std::chrono::seconds(600));
  EXPECT_EQ(r->authorization_ceiling->allowed_modes,
            (std::set<TrustedSessionMode>{TrustedSessionMode::standard, TrustedSessionMode::bounded}));
  EXPECT_FALSE(r->authorization_ceiling->user_policy_path);
}

TEST(DriverOptions, ManagedConfigurationAndManifestVariables) {
  clear_environment();
  char tmpl[] = "/tmp/kiv-options-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/m.yaml") << "version: 1\n";
  std::filesystem::create_symlink(dir + "/m.yaml", dir + "/link.yaml");
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string text;
    std::string error;  // empty: passes the environment steps (the load may still fail)
  } cases[] = {
      {{{"KIV_DRIVER_DISABLE_UNRESTRICTED", "Yes"}},
       R"({"authorization":{"allowed_modes":["unrestricted"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":10,"max_idle_ttl_seconds":5}})",
       "explicit runtime ceiling conflicts with managed configuration disabling unrestricted mode"},
      {{{"KIV_DRIVER_CAPABILITY_MANIFEST_FILE", "/a"}, {"KIV_DRIVER_SESSION_POLICY_FILE", "/b"}}, ceiling(),
       "capability manifest environment path conflicts with its deprecated session-policy alias"},
      {{{"KIV_DRIVER_CAPABILITY_MANIFEST_FILE", "/a"}}, ceiling(),
       "explicit runtime authorization conflicts with a compatibility capability-manifest environment value"},
      {{{"KIV_DRIVER_CAPABILITY_MANIFEST_FILE", "/nonexistent/x"}},
       ceiling(R"(,"compatibility_capability_manifest_path":"/nonexistent/x")"),
       "canonicalize compatibility capability manifest /nonexistent/x: No such file or directory"},
      {{{"KIV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "true"}}, ceiling(),
       "explicit runtime authorization conflicts with a compatibility capability-manifest approval"},
      {{{"KIV_DRIVER_SESSION_POLICY_APPROVED", "1"}},
       ceiling(R"(,"compatibility_capability_manifest_path":"/a","compatibility_bounded_manifest_path":"/b")"),
       "compatibility capability manifest path conflicts with its deprecated bounded-manifest alias"},
  };
  for (const auto& c : cases) {
    clear_environment();
    for (auto [k, v] : c.env) setenv(k, v, 1);
    auto r = resolve_text(c.text);
    clear_environment();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A symbolic link to the explicit file passes the path comparison; the
  // manifest is then loaded (and this one is not a valid manifest).
  setenv("KIV_DRIVER_CAPABILITY_MANIFEST_FILE", (dir + "/link.yaml").c_str(), 1);
  auto linked = resolve_text(ceiling((R"(,"compatibility_capability_manifest_path":")" + dir + R"(/m.yaml")").c_str()));
  clear_environment();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().find("conflicts"), std::string::npos) << linked.error();
  std::filesystem::remove_all(dir);
}

// The environment's permission mode is read once per process, so each case
// runs in a child process of its own.
void expect_mode_step(const char* mode, const char* bypass, const char* compatibility, const char* expected) {
  EXPECT_EXIT(
      {
        clear_environment();
        if (mode) setenv("KIV_DRIVER_PERMISSION_MODE", mode, 1);
        if (bypass) setenv("KIV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", bypass, 1);
        std::string text = std::string(R"({"authorization":{"allowed_modes":["standard","bounded","unrestricted"],"compatibility_mode":")") +
                           compatibility +
                           R"(","unrestricted_acknowledged":true,"max_session_ttl_seconds":10,"max_idle_ttl_seconds":5}})";
        auto r = resolve_text(text);
        std::string got = r ? std::string("ok") : r.error();
        if (got != expected) {
          std::fprintf(stderr, "got: %s\n", got.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DriverOptionsDeathTest, TrustedEnvironmentMode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_mode_step("", nullptr, "standard",
                   "explicit runtime authorization conflicts with invalid compatibility environment: unknown permission "
                   "mode ''; expected standard, bounded, or unrestricted");
  expect_mode_step(nullptr, "1", "standard",
                   "explicit runtime authorization conflicts with invalid compatibility environment: "
                   "--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode");
  expect_mode_step("unrestricted", "1", "standard",
                   "explicit compatibility mode 'standard' conflicts with trusted environment mode 'unrestricted'");
  expect_mode_step("bounded", nullptr, "autonomous", "ok");
  expect_mode_step("yolo", "on", "unrestricted", "ok");
  expect_mode_step("unrestricted", nullptr, "unrestricted",
                   "explicit runtime authorization conflicts with invalid compatibility environment: permission mode "
                   "unrestricted requires --dangerously-bypass-approvals at trusted daemon startup");
}

}  // namespace
}  // namespace kiv::sdk
