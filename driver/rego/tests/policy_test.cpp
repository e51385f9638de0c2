// The evaluator's interface: loading (limits, parse and link errors, fail
// closed on what it does not support), evaluation outcomes (value, undefined,
// error), built-in error modes, limits and concurrent use.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/rego/rego.hpp"

namespace {

using Json = nlohmann::ordered_json;
using kiv::rego::Compiler;
using kiv::rego::Input;
using kiv::rego::Options;
using kiv::rego::Outcome;
using kiv::rego::Policy;
using kiv::rego::Result;

Result<Policy> load(const std::string& text, Options options = {}) {
  Compiler c(options);
  if (auto err = c.add_module("policy.rego", text)) return *err;
  return c.compile();
}

Policy must_load(const std::string& text, Options options = {}) {
  auto p = load(text, options);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
  return std::move(p).value();
}

Input input_of(const char* json_text) {
  auto in = Input::parse(json_text);
  EXPECT_TRUE(in.ok());
  return std::move(in).value();
}

std::string describe(const Outcome& o) {
  if (o.is_error()) return "error " + o.error().message;
  if (o.is_undefined()) return "undefined";
  return o.value().dump();
}

TEST(RegoLoad, RefusesWhatItCannotRunWithPlaceAndCode) {
  struct Case {
    std::string text;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"x := 1\n", "rego_parse_error", "policy.rego:1:1: rego_parse_error: expected package declaration"},
      {"package kiv.policy\n\nallow { true }\n", "rego_parse_error",
       "policy.rego:3:7: rego_parse_error: `if` keyword is required before rule body"},
      {"package kiv.policy\n\nallow if {\n  input.tool == \"a\" with input as {}\n}\n", "rego_parse_error",
       "policy.rego:4:21: rego_parse_error: the with keyword is not supported"},
      {"package kiv.policy\nimport future.strings\n", "rego_parse_error",
       "policy.rego:2:1: rego_parse_error: unsupported import"},
      {"package kiv.policy\nallow := \"open\n", "rego_parse_error",
       "policy.rego:2:10: rego_parse_error: unterminated string"},
      {"package kiv.policy\nallow := 1 +\n", "rego_parse_error",
       "policy.rego:3:1: rego_parse_error: unexpected end of file"},
      {"package kiv.policy\nallow if http.send({\"url\": input.u})\n", "rego_type_error",
       "policy.rego:2:10: rego_type_error: undefined function http.send"},
      {"package kiv.policy\nallow if count(input.a, 1, 2)\n", "rego_type_error",
       "policy.rego:2:10: rego_type_error: function count takes 1 argument but 3 were given"},
      {"package kiv.policy\nallow if x > 1\n", "rego_unsafe_var_error",
       "policy.rego:2:10: rego_unsafe_var_error: var x is unsafe"},
      {"package kiv.policy\ndeny contains msg if input.tool == \"a\"\n", "rego_unsafe_var_error",
       "policy.rego:2:15: rego_unsafe_var_error: var msg is unsafe"},
      {"package kiv.policy\nallow := true\nallow contains 1\n", "rego_type_error",
       "policy.rego:3:1: rego_type_error: conflicting rules data.kiv.policy.allow found"},
      {"package kiv.policy\ndefault allow := false\ndefault allow := true\n", "rego_type_error",
       "policy.rego:3:1: rego_type_error: multiple default rules data.kiv.policy.allow found"},
      {"package kiv.policy\nallow if {\n  x := 1\n  x := 2\n}\n", "rego_compile_error",
       "policy.rego:4:3: rego_compile_error: var x assigned above"},
  };
  for (const auto& c : cases) {
    auto p = load(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().code, c.code) << c.text;
    EXPECT_EQ(p.error().message, c.message) << c.text;
    EXPECT_EQ(p.error().file, "policy.rego") << c.text;
  }
}

TEST(RegoLoad, ModuleSizeAndLineLimits) {
  const std::string head = "package kiv.policy\n";
  auto pad_to = [&](std::size_t bytes) {
    std::string s = head;
    s.append(bytes - s.size(), ' ');
    return s;
  };
  Compiler c;
  EXPECT_FALSE(c.add_module("max.rego", pad_to(1048576)));
  auto too_big = c.add_module("big.rego", pad_to(1048577));
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->message, "big.rego exceeds maximum allowed policy file size 1048576 bytes");

  std::string lines = head;
  lines.append(19998, '\n');  // 19,999 line breaks: 20,000 lines, the last one empty
  EXPECT_FALSE(c.add_module("lines.rego", lines));
  auto too_long = c.add_module("long.rego", lines + "\n");
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->message, "long.rego exceeds maximum allowed line count 20000");
}

TEST(RegoLoad, ReadsModuleFilesAndReportsReadFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv_rego_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "p.rego").string();
  std::ofstream(file) << "package kiv.policy\nallow if input.tool == \"click\"\n";
  Compiler c;
  EXPECT_FALSE(c.add_module_file(file));
  auto missing = c.add_module_file((dir / "missing.rego").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, "Failed to read " + (dir / "missing.rego").string() + ". No such file or directory");
  auto is_dir = c.add_module_file(dir.string());
  ASSERT_TRUE(is_dir);
  EXPECT_EQ(is_dir->message, "Failed to read " + dir.string() + ". Is a directory");
  auto p = c.compile();
  ASSERT_TRUE(p.ok());
  auto in = input_of(R"({"server":"kiv-driver","tool":"click","arguments":{}})");
  EXPECT_EQ(describe(p.value().evaluate("data.kiv.policy.allow", &in)), "true");
  std::filesystem::remove_all(dir);
}

TEST(RegoEval, UndefinedFalseAndValues) {
  const std::string policy = R"(package kiv.policy

import rego.v1

default decision := "deny"

decision := "allow" if allow

allow if {
	input.tool in {"click", "type_text"}
	not blocked
}

blocked if startswith(input.arguments.path, "/etc/")

strict_allow := false if input.tool == "shell"

strict_allow if input.tool == "click"

names contains name if some name, _ in input.arguments

empty if input
)";
  auto p = must_load(policy);
  struct Case {
    std::string path;
    const char* input;  // nullptr: no input document
    std::string want;
  };
  const Case cases[] = {
      {"data.kiv.policy.allow", R"({"tool":"click","arguments":{}})", "true"},
      {"data.kiv.policy.allow", R"({"tool":"click","arguments":{"path":"/etc/passwd"}})", "undefined"},
      {"data.kiv.policy.allow", R"({"tool":"shell","arguments":{}})", "undefined"},
      {"data.kiv.policy.decision", R"({"tool":"shell","arguments":{}})", "\"deny\""},
      {"data.kiv.policy.decision", R"({"tool":"type_text","arguments":{}})", "\"allow\""},
      {"data.kiv.policy.strict_allow", R"({"tool":"shell","arguments":{}})", "false"},
      {"data.kiv.policy.strict_allow", R"({"tool":"scroll","arguments":{}})", "undefined"},
      {"data.kiv.policy.names", R"({"tool":"x","arguments":{"b":1,"a":2}})", R"(["a","b"])"},
      {"data.kiv.policy.missing", R"({"tool":"x"})", "undefined"},
      {"data.kiv.other.allow", R"({"tool":"x"})", "undefined"},
      // An empty input object is a value; no input at all is undefined.
      {"data.kiv.policy.empty", "{}", "true"},
      {"data.kiv.policy.empty", nullptr, "undefined"},
  };
  for (const auto& c : cases) {
    std::optional<Input> in;
    if (c.input) in = input_of(c.input);
    EXPECT_EQ(describe(p.evaluate(c.path, in ? &*in : nullptr)), c.want) << c.path << " " << (c.input ? c.input : "");
  }
}

// What the conformance cases leave out: each rule text defines p in package
// t, evaluated against one input.
TEST(RegoEval, LanguageBeyondTheConformanceCases) {
  struct Case {
    std::string rules;
    std::string want;
  };
  const Case cases[] = {
      // Bodies run in an order that binds variables before they are read.
      {"p if {\n msg := sprintf(\"%s\", [name])\n name := input.user\n msg == \"bob\"\n}", "true"},
      {"p := x if {\n x = y\n y := 1\n}", "1"},
      {"p := r if {\n r := [a | a := b * 2]\n b := input.n\n}", "[8]"},
      // A bar that does not start a comprehension body is a set union.
      {"p := [{1, 2} | {3}, {1, 2} & {2}, {1, 2} - {2}]", "[[1,2,3],[2],[1]]"},
      {"p := [x | some x in input.list; x > 1]", "[2,3]"},
      {"p := split(input.path, \"/\")[2]", "\"bob\""},
      {"p := input.arguments[\"_internal\"]", "1"},
      {"p := [5 % 3, 7 / 2, 6 / 2, 1.5 * 2, -input.n]", "[2,3.5,3,3,-4]"},
      {"p := sprintf(\"%v|%5.2f|%-4d|%03d|%x|%q\", [1e30 + 1, 3.14159, 42, 7, \"é\", \"a\"])",
       R"("1000000000000000000000000000001| 3.14|42  |007|c3a9|\"a\"")"},
      {"p := [lower(\"ÄBC\"), upper(\"ß\"), trim_space(\" \\u00a0x\\t\"), count(\"héllo\")]",
       R"(["äbc","ß","x",5])"},
      {"p := [object.get(input, [\"sub\", \"a\"], 0), object.get(input, [\"sub\", \"z\"], 0)]", "[\"deep\",0]"},
      {"default f(_) := \"other\"\nf(1) := \"one\"\np := [f(1), f(2)]", R"(["one","other"])"},
      {"p if every k, v in input.obj { v > 0; is_string(k) }", "true"},
      {"import input.obj as o\np := o.b", "2"},
      {"p if 1 in input.missing", "undefined"},
      {"p if { some i\n input.list[i] == 2\n i == 1 }", "true"},
  };
  auto in = input_of(
      R"({"user":"bob","path":"/home/bob/f","list":[1,2,3],"obj":{"a":1,"b":2},"n":4,)"
      R"("arguments":{"_internal":1},"sub":{"a":"deep"}})");
  for (const auto& c : cases) {
    auto p = load("\xEF\xBB\xBFpackage t\nimport rego.v1\n" + c.rules + "\n");
    ASSERT_TRUE(p.ok()) << c.rules << ": " << p.error().message;
    EXPECT_EQ(describe(p.value().evaluate("data.t.p", &in)), c.want) << c.rules;
  }
}

TEST(RegoEval, ConflictingValuesAreErrors) {
  auto p = must_load(R"(package kiv.policy

allow if input.tool == "click"

allow := false if startswith(input.tool, "cl")

f(x) := x
f(_) := 2

g := f(1)
)");
  auto in = input_of(R"({"tool":"click"})");
  auto out = p.evaluate("data.kiv.policy.allow", &in);
  ASSERT_TRUE(out.is_error());
  EXPECT_EQ(out.error().code, "eval_conflict_error");
  EXPECT_EQ(out.error().message,
            "policy.rego:5:1: eval_conflict_error: rule data.kiv.policy.allow produced conflicting values");
  auto fn = p.evaluate("data.kiv.policy.g", &in);
  ASSERT_TRUE(fn.is_error());
  EXPECT_EQ(fn.error().message,
            "policy.rego:8:1: eval_conflict_error: function data.kiv.policy.f produced conflicting values for the "
            "same inputs");
  auto other = input_of(R"({"tool":"scroll"})");
  EXPECT_EQ(describe(p.evaluate("data.kiv.policy.allow", &other)), "undefined");
}

TEST(RegoEval, BuiltinErrorsAreErrorsUnlessLenient) {
  const std::string policy = R"(package kiv.policy

blocked if 10 / input.n > 1

allow if not blocked
)";
  auto in = input_of(R"({"n":0})");
  auto strict = must_load(policy);
  auto out = strict.evaluate("data.kiv.policy.allow", &in);
  ASSERT_TRUE(out.is_error());
  EXPECT_EQ(out.error().code, "eval_builtin_error");
  EXPECT_EQ(out.error().message, "policy.rego:3:12: eval_builtin_error: div: divide by zero");

  Options lenient;
  lenient.strict_builtin_errors = false;
  auto loose = must_load(policy, lenient);
  EXPECT_EQ(describe(loose.evaluate("data.kiv.policy.allow", &in)), "true");

  auto typed = must_load("package kiv.policy\nallow if count(input.n) > 0\n");
  auto bad = typed.evaluate("data.kiv.policy.allow", &in);
  ASSERT_TRUE(bad.is_error());
  EXPECT_EQ(bad.error().message,
            "policy.rego:2:10: eval_type_error: count: operand 1 must be one of {array, object, set, string} but got "
            "number");
}

TEST(RegoEval, ValuesKeepTheirKindAndCompareByValue) {
  auto p = must_load(R"(package t

int := 3
float := 3.0
same if 1 == 1.0
members := {1, 1.0, 2}
keys := {1: "a", "b": 2, null: 3}
big := 9223372036854775807 + 1
)");
  EXPECT_EQ(describe(p.evaluate("data.t.int")), "3");
  auto f = p.evaluate("data.t.float");
  ASSERT_TRUE(f.is_value());
  EXPECT_TRUE(f.value().is_number_float());
  EXPECT_EQ(describe(p.evaluate("data.t.same")), "true");
  auto members = p.evaluate("data.t.members");
  EXPECT_EQ(describe(members), "[1,2]");
  EXPECT_EQ(members.type_name(), "set");
  EXPECT_EQ(members.text(), "{1, 2}");
  EXPECT_EQ(describe(p.evaluate("data.t.keys")), R"({"null":3,"1":"a","b":2})");
  EXPECT_EQ(describe(p.evaluate("data.t.big")), "9223372036854775808");
}

TEST(RegoEval, RefusesBadInputAndPaths) {
  auto bad = Input::parse("{\"tool\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "input_error");
  std::string deep(600, '[');
  deep += std::string(600, ']');
  auto too_deep = Input::parse(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().code, "input_error");

  auto p = must_load("package kiv.policy\nallow := true\n");
  EXPECT_EQ(p.evaluate("kiv.policy.allow").error().code, "input_error");
  EXPECT_EQ(p.evaluate("data..allow").error().code, "input_error");
  EXPECT_EQ(describe(p.evaluate("data")), R"({"kiv":{"policy":{"allow":true}}})");
}

TEST(RegoLimits, StepsDepthAndRecursionEndInErrors) {
  Options few_steps;
  few_steps.max_steps = 1000;
  auto loop = must_load("package t\np := count([[a, b] | some a in input; some b in input])\n", few_steps);
  Json big = Json::array();
  for (int i = 0; i < 100; ++i) big.push_back(i);
  auto in = Input::from_json(big);
  ASSERT_TRUE(in.ok());
  auto out = loop.evaluate("data.t.p", &in.value());
  ASSERT_TRUE(out.is_error());
  EXPECT_EQ(out.error().message, "eval_limit_error: evaluation exceeded its step limit");

  // A long chain of rules nests the evaluation; it ends in an error, not a
  // crash.
  std::string chain = "package t\nr0 := 0\n";
  for (int i = 1; i <= 20000; ++i) chain += "r" + std::to_string(i) + " := r" + std::to_string(i - 1) + " + 1\n";
  Options many_lines;
  many_lines.max_module_lines = 100000;
  auto deep = must_load(chain, many_lines);
  auto d = deep.evaluate("data.t.r20000");
  ASSERT_TRUE(d.is_error());
  EXPECT_EQ(d.error().code, "eval_limit_error");

  auto rec = must_load("package t\np if q\nq if p\n");
  auto r = rec.evaluate("data.t.p");
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error().code, "rego_recursion_error");

  std::string nested = "package t\np := " + std::string(150, '[') + std::string(150, ']') + "\n";
  auto n = load(nested);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message, "policy.rego:2:106: rego_parse_error: nesting too deep");
}

TEST(RegoEval, OnePolicyServesManyThreads) {
  auto p = must_load(R"(package kiv.policy
allow if {
	some prefix in ["/home/", "/tmp/"]
	startswith(input.arguments.path, prefix)
	regex.match(`^[a-z_]+$`, input.tool)
}
)");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        bool expect = (i + t) % 2 == 0;
        Json doc = {{"server", "kiv-driver"},
                    {"tool", "read_file"},
                    {"arguments", {{"path", expect ? "/tmp/x" : "/etc/x"}}}};
        auto in = Input::from_json(doc);
        auto out = p.evaluate("data.kiv.policy.allow", &in.value());
        bool allowed = out.is_value() && out.value() == true;
        if (allowed != expect) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
