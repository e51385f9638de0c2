#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kiv/core/gate/permission_policy.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;

class PolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kiv_gate_policy_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string write(const std::string& relative, const std::string& content) {
    fs::path p = fs::path(root_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string path(const std::string& relative) const { return (fs::path(root_) / relative).string(); }
  // Ends a death-test child: std::exit skips TearDown, so the child's own
  // folder goes here.
  [[noreturn]] void exit_child(bool ok) {
    fs::remove_all(root_);
    std::exit(ok ? 0 : 1);
  }

  std::string root_;
};

std::string verdict_text(const PolicyVerdict& v) {
  switch (v.kind) {
    case PolicyVerdict::Kind::allowed:
      return "allowed";
    case PolicyVerdict::Kind::denied:
      return "denied: " + v.text;
    case PolicyVerdict::Kind::error:
      return "error: " + v.text;
  }
  return "";
}

std::string decide(const ToolPolicy& policy, std::string_view tool, const char* args = "{}") {
  return verdict_text(evaluate_permission_policy(policy, tool, Json::parse(args)));
}

ToolPolicy must_load(const std::string& path) {
  auto p = load_permission_policy(path);
  EXPECT_TRUE(p) << path << ": " << (p ? "" : p.error().chain());
  return p ? std::move(*p) : ToolPolicy{};
}

const char* kListWindowsOnly = "package kiv.policy\n\nallow if input.tool == \"list_windows\"\n";

TEST_F(PolicyFiles, RegoPolicyDecidesFromTheInputDocument) {
  auto policy = must_load(write("p.rego", R"(package kiv.policy

default allow := false

allow if {
  input.server == "kiv-driver"
  input.tool in {"list_windows", "get_window_state"}
}

allow if {
  input.tool == "click"
  input.arguments.pid == 4242
  not input.arguments._session_id
}

allow := "maybe" if input.tool == "scroll"
)"));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const RegoToolPolicy>>(policy));
  struct Case {
    const char* tool;
    const char* args;
    const char* verdict;
  } cases[] = {
      {"list_windows", "{}", "allowed"},
      {"click", R"({"pid":4242})", "allowed"},
      {"click", R"({"pid":7})", "denied: tool 'click' is not allowed by the Rego policy"},
      {"kill_app", R"({"pid":4242})", "denied: tool 'kill_app' is not allowed by the Rego policy"},
      // A policy that yields a non-boolean only for some real call loads; that
      // call gets an error, not a denial.
      {"scroll", "{}", "error: data.kiv.policy.allow must evaluate to a boolean, got string \"maybe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(policy, c.tool, c.args), c.verdict) << c.tool;

  EXPECT_TRUE(policy_lists_tool(policy, "list_windows"));
  // The name-only check asks with an empty arguments object.
  EXPECT_FALSE(policy_lists_tool(policy, "click"));
  EXPECT_FALSE(policy_lists_tool(policy, "scroll"));
}

TEST_F(PolicyFiles, UndefinedEntryRuleLoadsAndDenies) {
  auto policy = must_load(write("p.rego", kListWindowsOnly));
  EXPECT_EQ(decide(policy, "list_windows"), "allowed");
  EXPECT_EQ(decide(policy, "click"), "denied: tool 'click' is not allowed by the Rego policy");
  // A package without the entry rule is undefined everywhere.
  auto other = must_load(write("q.rego", "package other\n\nallow := true\n"));
  EXPECT_EQ(decide(other, "list_windows"), "denied: tool 'list_windows' is not allowed by the Rego policy");
}

TEST_F(PolicyFiles, EvaluationErrorsAreVerdictsNotDenials) {
  auto policy = must_load(write("p.rego", R"(package kiv.policy

allow if 10 / input.arguments.n > 1
)"));
  EXPECT_EQ(decide(policy, "click", R"({"n":1})"), "allowed");
  EXPECT_EQ(decide(policy, "click", R"({"n":0})"),
            "error: " + path("p.rego") + ":3:10: eval_builtin_error: div: divide by zero");
}

TEST_F(PolicyFiles, LoadFailures) {
  const std::string missing = path("missing.rego");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "configured permission policy path does not exist: " + missing},
      {write("policy", "allow: []"), "policy file has no supported extension: " + path("policy")},
      {write(".yaml", "allow: []"), "policy file has no supported extension: " + path(".yaml")},
      {write("policy.json", "{}"),
       "unsupported policy format for " + path("policy.json") + "; expected .yaml, .yml, .rego, or a directory"},
      {write("bad.yaml", "allow: [5]"), "failed to parse YAML policy " + path("bad.yaml")},
      {write("bin.yml", "allow: [\xff]"), "failed to read YAML policy " + path("bin.yml")},
      {write("bad.rego", "package kiv.policy\nallow {\n"), "failed to load Rego policy " + path("bad.rego")},
      {write("number.rego", "package kiv.policy\nallow := 1\n"),
       "data.kiv.policy.allow must evaluate to a boolean, got number 1"},
      {write("text.rego", "package kiv.policy\nallow := \"yes\"\n"),
       "data.kiv.policy.allow must evaluate to a boolean, got string \"yes\""},
      {write("conflict.rego", "package kiv.policy\nallow := true\nallow := false if true\n"),
       "failed to validate data.kiv.policy.allow"},
      // A policy using what the evaluator does not support fails closed.
      {write("unsupported.rego", "package kiv.policy\nallow if http.send({\"url\": \"x\"})\n"),
       "failed to validate data.kiv.policy.allow"},
  };
  for (const auto& c : cases) {
    auto p = load_permission_policy(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().message, c.message) << c.path;
  }

  // The causes travel with the failure.
  auto yaml = load_permission_policy(path("bad.yaml"));
  EXPECT_EQ(yaml.error().causes, std::vector<std::string>{"data did not match any variant of untagged enum RawAllow"});
  auto compile = load_permission_policy(write("empty_name.yml", "allow: ['']"));
  EXPECT_EQ(compile.error().chain(), "failed to parse YAML policy " + path("empty_name.yml") +
                                         ": YAML tool lists cannot contain an empty tool name");
  auto utf8 = load_permission_policy(path("bin.yml"));
  EXPECT_EQ(utf8.error().causes, std::vector<std::string>{"stream did not contain valid UTF-8"});
  auto unsupported = load_permission_policy(path("unsupported.rego"));
  ASSERT_EQ(unsupported.error().causes.size(), 1u);
  EXPECT_NE(unsupported.error().causes[0].find("undefined function http.send"), std::string::npos);
}

TEST_F(PolicyFiles, ExtensionsChooseTheLanguageInAnyCase) {
  auto yaml = must_load(write("policy.YML", "allow: [click]"));
  ASSERT_TRUE(std::holds_alternative<YamlToolPolicy>(yaml));
  EXPECT_EQ(decide(yaml, "click"), "allowed");
  EXPECT_EQ(decide(yaml, "scroll"), "denied: tool 'scroll' is not allowed by the YAML policy");
  auto rego = must_load(write("policy.Rego", kListWindowsOnly));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const RegoToolPolicy>>(rego));
  // An empty YAML file is the empty policy: it refuses every tool.
  auto empty = must_load(write("empty.yaml", ""));
  EXPECT_EQ(decide(empty, "click"), "denied: tool 'click' is not allowed by the YAML policy");
}

TEST_F(PolicyFiles, DirectoriesLoadTheirRegoFilesInNameOrder) {
  write("d/b.rego", "package kiv.policy\n\nallow if input.tool == \"b\"\n");
  write("d/A.REGO", "package kiv.policy\n\nallow if input.tool == \"a\"\n");
  write("d/notes.txt", "not rego at all {");
  write("d/.rego", "not rego at all {");
  write("d/c.rego/inner.rego", "not rego at all {");
  write("d/target.txt", "package kiv.policy\n\nallow if input.tool == \"linked\"\n");
  fs::create_symlink(path("d/target.txt"), path("d/x.rego"));
  fs::create_symlink(path("d/nowhere"), path("d/dangling.rego"));
  auto policy = must_load(path("d"));
  EXPECT_EQ(decide(policy, "a"), "allowed");
  EXPECT_EQ(decide(policy, "b"), "allowed");
  EXPECT_EQ(decide(policy, "linked"), "allowed");
  EXPECT_EQ(decide(policy, "c"), "denied: tool 'c' is not allowed by the Rego policy");

  // The first failing module in name order ends the load: A.REGO sorts before
  // b.rego.
  write("e/b.rego", "package kiv.policy\nallow {\n");
  write("e/A.REGO", "package kiv.policy\nallow {\n");
  auto broken = load_permission_policy(path("e"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "failed to load Rego policy " + path("e/A.REGO"));

  // A directory is read as Rego modules whatever its own name.
  write("rules.yaml/p.rego", kListWindowsOnly);
  EXPECT_EQ(decide(must_load(path("rules.yaml")), "list_windows"), "allowed");

  fs::create_directories(path("none"));
  write("other/readme.md", "");
  for (const char* dir : {"none", "other"}) {
    auto p = load_permission_policy(path(dir));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "Rego policy directory " + path(dir) + " contains no .rego files");
  }
}

TEST_F(PolicyFiles, ModuleSizeAndLineLimits) {
  const std::string head = "package kiv.policy\n";
  std::string max_size = head;
  max_size.append(1048576 - head.size(), '#');
  EXPECT_TRUE(load_permission_policy(write("max.rego", max_size)));
  auto too_big = load_permission_policy(write("big.rego", max_size + "#"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().chain(), "failed to load Rego policy " + path("big.rego") + ": " + path("big.rego") +
                                         " exceeds maximum allowed policy file size 1048576 bytes");

  std::string lines = head;  // line 1
  for (int i = 2; i <= 20000; ++i) lines += i < 20000 ? "#\n" : "#";
  EXPECT_TRUE(load_permission_policy(write("lines.rego", lines)));
  auto too_long = load_permission_policy(write("long.rego", lines + "\n"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().causes,
            std::vector<std::string>{path("long.rego") + " exceeds maximum allowed line count 20000"});
}

TEST_F(PolicyFiles, ConcurrentCallsShareOnePolicy) {
  auto policy = must_load(write("p.rego", R"(package kiv.policy

allow if input.arguments.n % 2 == 0
)"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Json args = {{"n", t * 1000 + i}};
        auto v = evaluate_permission_policy(policy, "click", args);
        if ((v.kind == PolicyVerdict::Kind::allowed) != (i % 2 == 0)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The process's sources are read once per process, so each case runs in a
// freshly started child process of its own.
TEST_F(PolicyFiles, ConfiguredSourcesFeedThePipeline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string user = write("user.yaml", "allow: [list_windows]\n");
  const std::string broken = write("managed.rego", "package kiv.policy\nallow {\n");
  EXPECT_EXIT(
      {
        ::setenv("KIV_DRIVER_POLICY_FILE", user.c_str(), 1);
        ::unsetenv("KIV_DRIVER_MANAGED_POLICY_FILE");
        auto policies = configured_tool_policies();
        bool ok = policies->managed().state == PolicySlot::State::not_configured &&
                  policies->user().state == PolicySlot::State::loaded &&
                  decide(*policies->user().policy, "list_windows") == "allowed";
        exit_child(ok);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::setenv("KIV_DRIVER_MANAGED_POLICY_FILE", broken.c_str(), 1);
        auto policies = configured_tool_policies();
        bool ok = policies->managed().state == PolicySlot::State::load_error &&
                  policies->managed().error == "failed to load Rego policy " + broken;
        exit_child(ok);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::core
