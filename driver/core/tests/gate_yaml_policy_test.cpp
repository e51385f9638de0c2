#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/gate/yaml_policy_format.hpp"
#include "kiv/core/gate/yaml_tool_policy.hpp"

namespace kiv::core {
namespace {

const char* kAllowMismatch = "data did not match any variant of untagged enum RawAllow";
const char* kDenyMismatch = "data did not match any variant of untagged enum RawDeny";

std::string read_error(const std::string& text) {
  auto r = parse_raw_yaml_policy(text);
  return r ? std::string("ok") : r.error();
}

RawYamlPolicy read_ok(const std::string& text) {
  auto r = parse_raw_yaml_policy(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error());
  return r ? std::move(*r) : RawYamlPolicy{};
}

bool is_empty_policy(const RawYamlPolicy& p) {
  auto* a = std::get_if<RawAllowDetailed>(&p.allow);
  auto* d = std::get_if<RawDenyDetailed>(&p.deny);
  return a && d && a->tools.empty() && a->rules.empty() && d->tools.empty();
}

TEST(YamlPolicyFormat, EmptyDocumentsReadAsTheEmptyPolicy) {
  for (const char* text : {"", "# comments only\n# and more\n", "---\n", "--- # marker\n", "{}", "---\n...\n"})
    EXPECT_TRUE(is_empty_policy(read_ok(text))) << text;
}

TEST(YamlPolicyFormat, RefusalsCarryTheirMessagesAndPlaces) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      // The root.
      {"~", "invalid type: unit value, expected struct RawYamlPolicy"},
      {"null\n", "invalid type: unit value, expected struct RawYamlPolicy"},
      {"- allow", "invalid type: sequence, expected struct RawYamlPolicy"},
      {"''", "invalid type: string \"\", expected struct RawYamlPolicy"},
      {"# c\n5", "invalid type: integer `5`, expected struct RawYamlPolicy at line 2 column 1"},
      {"---\ntrue", "invalid type: boolean `true`, expected struct RawYamlPolicy at line 2 column 1"},
      {"Allow: [a]", "unknown field `Allow`, expected `allow` or `deny`"},
      {"deny: []\nextra: 1", "unknown field `extra`, expected `allow` or `deny` at line 2 column 1"},
      {"allow: []\nallow: []", "duplicate field `allow`"},
      {"# c\ndeny: []\ndeny: [a]", "duplicate field `deny` at line 2 column 1"},
      {"allow: []\n---\ndeny: []", "deserializing from YAML containing more than one document is not supported"},
      // Inside allow and deny the place is the root's, whatever went wrong.
      {"allow:", kAllowMismatch},
      {"deny:", kDenyMismatch},
      {"# c\nallow: ~", std::string(kAllowMismatch) + " at line 2 column 1"},
      {"allow:\n  tool: click", kAllowMismatch},
      {"allow:\n  - tools: [a]", kAllowMismatch},
      {"allow:\n  tools: click", kAllowMismatch},
      {"allow:\n  tools:", kAllowMismatch},
      {"allow:\n  tools: [a]\n  tools: [b]", kAllowMismatch},
      {"allow:\n  rules:\n    - constraints: {}", kAllowMismatch},
      {"allow:\n  rules:\n    - tool: click\n      constraints:\n        x: {maxLength: 3}", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {mins: 1}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {min: '5'}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {max_length: -1}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {max_length: 2.5}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {max_length: 5.0}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {max_length: '5'}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {optional: ~}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {optional: }}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: }}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: ~}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {pattern: 5}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {allowed: 1}}}]", kAllowMismatch},
      {"allow: [{tool: click, constraints: {x: {allowed: [{1: a}]}}}]", kAllowMismatch},
      {"allow: [true]", kAllowMismatch},
      {"allow: [null]", kAllowMismatch},
      {"allow: [5]", kAllowMismatch},
      {"allow: [{tool: 5}]", kAllowMismatch},
      {"deny: [false]", kDenyMismatch},
      {"deny: {tools: [a], rules: []}", kDenyMismatch},
      {"deny: [{tool: a}]", kDenyMismatch},
      // Local tags are reported at their node, with its path.
      {"allow: [a, !foo b]",
       "allow[1]: untagged and internally tagged enums do not support enum input at line 1 column 12"},
      {"deny:\n  tools: !<!x> [a]",
       "deny.tools: untagged and internally tagged enums do not support enum input at line 2 column 10"},
      // The reader's own syntax messages end with the place.
      {"allow: \"abc", "found unexpected end of stream at line 1 column 12"},
      // Hostile texts end in a refusal, at once: an anchored scalar before a
      // line that starts with "," (which made an earlier reader loop for
      // ever), an alias of an anchor never defined, and an anchor named
      // inside its own node (a cycle, refused at its own depth).
      {"&o X\n,", "invalid type: string \"X ,\", expected struct RawYamlPolicy"},
      {"allow: &o X\n,", "did not find expected key at line 2 column 1"},
      {"deny: [a, *nope]", "the referenced anchor is not defined at line 1 column 11"},
      {"allow: [&a [*a, *a]]", "recursion limit exceeded at line 1 column 9"},
      {"allow: {&k [a]: *k}", kAllowMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(YamlPolicyFormat, NestingDeeperThanTheLimitIsRefusedAtTheNode) {
  // The root mapping is one level; 127 more are allowed.
  std::string ok = "allow: " + std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(read_error(ok), kAllowMismatch);
  std::string deep = "allow: " + std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 135");
  // Refused while reading: a megabyte of open brackets, or a root nested
  // deeper than the limit, ends at the first node too deep.
  EXPECT_EQ(read_error("allow: " + std::string(kMaxYamlPolicyBytes - 7, '[')),
            "recursion limit exceeded at line 1 column 135");
  EXPECT_EQ(read_error(std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded at line 1 column 129");
}

TEST(YamlPolicyFormat, ListShapedAllowKeepsNamesAndRulesInOrder) {
  auto p = read_ok(
      "allow:\n"
      "  - list_windows\n"
      "  - tool: click\n"
      "    constraints:\n"
      "      x: {min: 0}\n"
      "  - ' get_window_state'\n"
      "deny: [kill_app, 'true']\n");
  const auto& list = std::get<std::vector<RawAllowEntry>>(p.allow);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::get<std::string>(list[0]), "list_windows");
  EXPECT_EQ(std::get<RawYamlRule>(list[1]).tool, "click");
  EXPECT_EQ(std::get<std::string>(list[2]), " get_window_state");
  EXPECT_EQ(std::get<std::vector<std::string>>(p.deny), (std::vector<std::string>{"kill_app", "true"}));
}

TEST(YamlPolicyFormat, DetailedSectionsDefaultTheMissingList) {
  auto only_tools = read_ok("allow: {tools: [a]}\ndeny: {tools: [b]}");
  EXPECT_EQ(std::get<RawAllowDetailed>(only_tools.allow).tools, std::vector<std::string>{"a"});
  EXPECT_TRUE(std::get<RawAllowDetailed>(only_tools.allow).rules.empty());
  EXPECT_EQ(std::get<RawDenyDetailed>(only_tools.deny).tools, std::vector<std::string>{"b"});

  auto only_rules = read_ok("allow:\n  rules:\n    - tool: click\n");
  EXPECT_TRUE(std::get<RawAllowDetailed>(only_rules.allow).tools.empty());
  ASSERT_EQ(std::get<RawAllowDetailed>(only_rules.allow).rules.size(), 1u);
  EXPECT_TRUE(std::get<RawAllowDetailed>(only_rules.allow).rules[0].constraints.empty());

  // An empty sequence is the same policy as an empty mapping.
  EXPECT_TRUE(is_empty_policy(read_ok("allow: []\ndeny: []")));
  // Anchors and aliases are followed.
  auto aliased = read_ok("allow:\n  tools: &names [a, b]\ndeny:\n  tools: *names\n");
  EXPECT_EQ(std::get<RawDenyDetailed>(aliased.deny).tools, (std::vector<std::string>{"a", "b"}));
}

TEST(YamlPolicyFormat, ConstraintsReadEveryCheck) {
  auto p = read_ok(
      "allow:\n"
      "  - tool: t\n"
      "    constraints:\n"
      "      b: {min: 1}\n"
      "      a: {max: 2.5, optional: true}\n"
      "      b: {max: 3, pattern: ~, min: ~}\n"
      "      c: {max_length: 0x10, pattern: '^x'}\n"
      "      d: {allowed: [1, 1.0, -5, x, '7', null, true, .nan, {k: v, j: [1]}, {k: 1, k: 2}]}\n"
      "      e: {allowed: []}\n"
      "      f: {items: {items: {min: 0}}}\n");
  const auto& rule = std::get<RawYamlRule>(std::get<std::vector<RawAllowEntry>>(p.allow)[0]);
  std::vector<std::string> names;
  for (const auto& [name, c] : rule.constraints) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  const auto& a = rule.constraints.at("a");
  EXPECT_TRUE(a.optional);
  EXPECT_EQ(a.max, 2.5);
  // The later entry for b replaces the earlier one; null reads as no check.
  const auto& b = rule.constraints.at("b");
  EXPECT_FALSE(b.min);
  EXPECT_EQ(b.max, 3.0);
  EXPECT_FALSE(b.pattern);
  const auto& c = rule.constraints.at("c");
  EXPECT_EQ(c.max_length, 16u);
  EXPECT_EQ(c.pattern, "^x");

  const auto& d = rule.constraints.at("d");
  ASSERT_TRUE(d.allowed);
  Json values = Json::array();
  for (const auto& v : *d.allowed) values.push_back(v.get());
  EXPECT_EQ(to_text(values), R"([1,1.0,-5,"x","7",null,true,null,{"k":"v","j":[1]},{"k":2}])");
  EXPECT_TRUE(values[0].is_number_unsigned());
  EXPECT_TRUE(values[1].is_number_float());
  EXPECT_TRUE(values[2].is_number_integer() && !values[2].is_number_unsigned());

  ASSERT_TRUE(rule.constraints.at("e").allowed);
  EXPECT_TRUE(rule.constraints.at("e").allowed->empty());
  const auto& f = rule.constraints.at("f");
  ASSERT_TRUE(f.items && f.items->items);
  EXPECT_EQ(f.items->items->min, 0.0);
}

// ---- compilation and evaluation --------------------------------------------

Expected<YamlToolPolicy, PolicyFailure> compile(const std::string& text) {
  auto raw = parse_raw_yaml_policy(text);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error());
  return compile_yaml_tool_policy(*raw);
}

YamlToolPolicy compiled(const std::string& text) {
  auto p = compile(text);
  EXPECT_TRUE(p) << text << " -> " << (p ? "" : p.error().chain());
  return p ? std::move(*p) : YamlToolPolicy{};
}

TEST(YamlToolPolicyCompile, RefusesMeaninglessRecords) {
  struct Case {
    std::string text;
    std::string chain;
  } cases[] = {
      {"allow: ['  ']", "YAML tool lists cannot contain an empty tool name"},
      {"deny: ['\u3000']", "YAML tool lists cannot contain an empty tool name"},
      {"allow: [{tool: ' '}]", "YAML allow rule has an empty tool name"},
      {"allow: [{tool: click, constraints: {x: {optional: true}}}]",
       "invalid constraint for 'click.x': constraint must define at least one check"},
      {"allow: [{tool: click, constraints: {x: {min: 6, max: 5}}}]",
       "invalid constraint for 'click.x': min cannot be greater than max"},
      {"allow: [{tool: click, constraints: {x: {items: {min: 1, optional: true}}}}]",
       "invalid constraint for 'click.x': array items cannot be optional"},
      {"allow: [{tool: click, constraints: {x: {items: {items: {optional: false}}}}}]",
       "invalid constraint for 'click.x': invalid items constraint: invalid items constraint: constraint must define "
       "at least one check"},
      // Constraints compile in argument-name order; the first failure wins.
      {"allow: [{tool: t, constraints: {b: {min: 2, max: 1}, a: {}}}]",
       "invalid constraint for 't.a': constraint must define at least one check"},
  };
  for (const auto& c : cases) {
    auto p = compile(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().chain(), c.chain) << c.text;
  }
  auto bad_pattern = compile("allow: [{tool: t, constraints: {x: {pattern: '(a'}}}]");
  ASSERT_FALSE(bad_pattern);
  EXPECT_EQ(bad_pattern.error().message, "invalid constraint for 't.x'");
  ASSERT_EQ(bad_pattern.error().causes.size(), 2u);
  EXPECT_EQ(bad_pattern.error().causes[0], "invalid regex pattern");
  EXPECT_FALSE(bad_pattern.error().causes[1].empty());
}

std::string decide(const YamlToolPolicy& policy, std::string_view tool, const char* args) {
  auto v = evaluate_yaml_tool_policy(policy, tool, Json::parse(args));
  EXPECT_NE(v.kind, PolicyVerdict::Kind::error);
  return v.kind == PolicyVerdict::Kind::allowed ? "allowed" : v.text;
}

TEST(YamlToolPolicyEvaluate, DecidesCallsByNameAndRules) {
  auto policy = compiled(
      "allow:\n"
      "  tools: [list_windows, ' padded', kill_app]\n"
      "  rules:\n"
      "    - tool: list_windows\n"
      "      constraints: {never: {min: 1}}\n"
      "    - tool: click\n"
      "      constraints:\n"
      "        x: {min: 0, max: 100}\n"
      "        y: {min: 0, optional: true}\n"
      "    - tool: click\n"
      "      constraints:\n"
      "        element_token: {pattern: '^s[0-9a-f]{8}:'}\n"
      "    - tool: get_guide\n"
      "deny: [kill_app]\n");
  struct Case {
    const char* tool;
    const char* args;
    const char* verdict;
  } cases[] = {
      {"kill_app", "{}", "tool 'kill_app' is explicitly denied"},
      {"list_windows", "{}", "allowed"},  // a name allows without any argument test
      {"padded", "{}", "tool 'padded' is not allowed by the YAML policy"},
      {"List_windows", "{}", "tool 'List_windows' is not allowed by the YAML policy"},
      {"get_guide", R"({"anything":1})", "allowed"},
      {"get_guide", "[]", "tool 'get_guide' argument constraints were not satisfied: arguments must be a JSON object"},
      {"click", R"({"x":5})", "allowed"},
      {"click", R"({"x":5,"y":-1})",
       "tool 'click' argument constraints were not satisfied: argument 'y' must be >= 0; missing required argument "
       "'element_token'"},
      {"click", R"({"element_token":"s0000abcd:3"})", "allowed"},
      {"click", R"({"x":101,"element_token":"t"})",
       "tool 'click' argument constraints were not satisfied: argument 'x' must be <= 100; argument 'element_token' "
       "does not match the required pattern"},
      {"click", "{}",
       "tool 'click' argument constraints were not satisfied: missing required argument 'x'; missing required "
       "argument 'element_token'"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(policy, c.tool, c.args), c.verdict) << c.tool << " " << c.args;
}

TEST(YamlToolPolicyEvaluate, EmptyPoliciesRefuseEveryTool) {
  for (const char* text : {"", "allow: []\n", "allow: {}\ndeny: [x]\n"}) {
    auto policy = compiled(text);
    EXPECT_EQ(decide(policy, "click", "{}"), "tool 'click' is not allowed by the YAML policy") << text;
  }
  EXPECT_EQ(decide(compiled("deny: [x]"), "x", "{}"), "tool 'x' is explicitly denied");
}

std::string check(const char* constraint_yaml, const char* value) {
  auto raw = parse_raw_yaml_policy(std::string("allow: [{tool: t, constraints: {v: ") + constraint_yaml + "}}]");
  EXPECT_TRUE(raw);
  const auto& rule = std::get<RawYamlRule>(std::get<std::vector<RawAllowEntry>>(raw->allow)[0]);
  auto c = compile_argument_constraint(rule.constraints.at("v"));
  EXPECT_TRUE(c) << constraint_yaml;
  auto failure = check_argument_constraint("v", *c, Json::parse(value));
  return failure ? *failure : "ok";
}

TEST(YamlToolPolicyEvaluate, ArgumentChecks) {
  struct Case {
    const char* constraint;
    const char* value;
    const char* result;
  } cases[] = {
      {"{min: 5, max: 5}", "5", "ok"},
      {"{min: 5, max: 5}", "5.0", "ok"},
      {"{min: 5, max: 5}", "4.9", "argument 'v' must be >= 5"},
      {"{min: 0.5}", "0", "argument 'v' must be >= 0.5"},
      {"{max: 1e20}", "1e21", "argument 'v' must be <= 100000000000000000000"},
      {"{min: -0.0000001}", "-1", "argument 'v' must be >= -0.0000001"},
      {"{min: 1}", "\"5\"", "argument 'v' must be a number"},
      // A constraint with both a bound and a pattern can never be met.
      {"{min: 1, pattern: x}", "5", "argument 'v' must be a string"},
      {"{min: 1, pattern: x}", "\"x\"", "argument 'v' must be a number"},
      {"{max_length: 5}", "\"cr\\u00e8me\"", "ok"},
      {"{max_length: 5}", "\"cr\\u00e8mes\"", "argument 'v' must be at most 5 characters"},
      {"{max_length: 0}", "\"\"", "ok"},
      {"{pattern: abc}", "\"xxabcxx\"", "ok"},
      {"{pattern: '^abc$'}", "\"xxabcxx\"", "argument 'v' does not match the required pattern"},
      {"{pattern: '^\\p{Lu}'}", "\"\\u00c9t\\u00e9\"", "ok"},
      {"{pattern: ABC}", "\"abc\"", "argument 'v' does not match the required pattern"},
      {"{allowed: [1, 2]}", "1", "ok"},
      {"{allowed: [1, 2]}", "1.0", "argument 'v' is not in the allowed values"},
      {"{allowed: [1.0]}", "1", "argument 'v' is not in the allowed values"},
      {"{allowed: []}", "null", "argument 'v' is not in the allowed values"},
      {"{allowed: [{a: 1, b: [x]}]}", R"({"b":["x"],"a":1})", "ok"},
      {"{allowed: [null]}", "null", "ok"},
      {"{items: {pattern: '^/'}}", R"(["/a","/b","/c",4])", "argument 'v[3]' must be a string"},
      {"{items: {pattern: '^/'}}", R"("/a")", "argument 'v' must be an array"},
      {"{items: {items: {min: 0}}}", "[[1],[2,-1]]", "argument 'v[1][1]' must be >= 0"},
      {"{items: {allowed: [a]}}", "[]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.constraint, c.value), c.result) << c.constraint << " " << c.value;
}

TEST(YamlToolPolicyEvaluate, ListsToolsByNameOnly) {
  auto policy =
      compiled("allow:\n  tools: [a, both]\n  rules: [{tool: r, constraints: {x: {min: 1}}}]\ndeny: [both, d]");
  EXPECT_TRUE(policy_lists_tool(policy, "a"));
  EXPECT_TRUE(policy_lists_tool(policy, "r"));  // its constraints are not consulted
  EXPECT_FALSE(policy_lists_tool(policy, "both"));
  EXPECT_FALSE(policy_lists_tool(policy, "d"));
  EXPECT_FALSE(policy_lists_tool(policy, "other"));
}

}  // namespace
}  // namespace kiv::core
