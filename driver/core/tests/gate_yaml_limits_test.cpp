// The YAML policy reader's limits: the file size cap shared with Rego
// policies and the node budget that stops nested aliases.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kiv/core/gate/permission_policy.hpp"
#include "kiv/core/gate/yaml_policy_format.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;

// `levels` anchored lists of ten, each naming the one before ten times:
// 10^levels nodes in a few hundred bytes.
std::string alias_bomb(int levels) {
  std::string text = "allow:\n  - &l0 [a, a, a, a, a, a, a, a, a, a]\n";
  for (int i = 1; i < levels; ++i) {
    text += "  - &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *l" : "*l") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlPolicyLimits, NestedAliasesAreRefusedOnceTheyExpandPastTheBudget) {
  const std::string bomb = alias_bomb(9);  // about a billion nodes
  ASSERT_LT(bomb.size(), 600u);
  auto raw = parse_raw_yaml_policy(bomb);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().rfind("the document expands to more than 1000000 nodes (an alias counts every node it "
                              "repeats)",
                              0),
            0u)
      << raw.error();
  // The same under deny, and a cycle (an anchor named inside its own node).
  EXPECT_FALSE(parse_raw_yaml_policy("deny:\n  tools: &t [*t]\n"));

  // Aliases within the budget read as the nodes they repeat.
  auto small = parse_raw_yaml_policy(
      "allow:\n"
      "  - tool: click\n"
      "    constraints:\n"
      "      pid: &pid {allowed: [4242]}\n"
      "  - tool: double_click\n"
      "    constraints:\n"
      "      pid: *pid\n");
  ASSERT_TRUE(small) << small.error();
  const auto& entries = std::get<std::vector<RawAllowEntry>>(small->allow);
  ASSERT_EQ(entries.size(), 2u);
  const auto& second = std::get<RawYamlRule>(entries[1]);
  ASSERT_TRUE(second.constraints.at("pid").allowed);
  EXPECT_EQ(second.constraints.at("pid").allowed->size(), 1u);
}

TEST(YamlPolicyLimits, PolicyTextIsCappedAtOneMebibyte) {
  std::string head = "allow: [list_windows]\n";
  std::string max = head + "#" + std::string(kMaxYamlPolicyBytes - head.size() - 1, 'x');
  ASSERT_EQ(max.size(), 1048576u);
  EXPECT_TRUE(parse_raw_yaml_policy(max));
  auto over = parse_raw_yaml_policy(max + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the document exceeds maximum allowed policy file size 1048576 bytes");

  std::string dir_template = (fs::temp_directory_path() / "kiv_yaml_limits_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  const std::string fits = (dir / "max.yaml").string(), big = (dir / "big.yaml").string();
  std::ofstream(fits, std::ios::binary) << max;
  std::ofstream(big, std::ios::binary) << max << "xxxxxxxx";
  EXPECT_TRUE(load_permission_policy(fits));
  auto too_big = load_permission_policy(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().chain(), "failed to read YAML policy " + big + ": " + big +
                                         " exceeds maximum allowed policy file size 1048576 bytes");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv::core
