#include <gtest/gtest.h>

#include "kiv/core/browser/element_query.hpp"

namespace kiv::core {
namespace {

using V = std::vector<std::string>;

TEST(ElementQuery, AlternativesAndLines) {
  EXPECT_EQ(query_alternatives("Save | Cancel"), (V{"save", "cancel"}));
  EXPECT_EQ(query_alternatives("Save||"), (V{"save"}));
  EXPECT_EQ(query_alternatives(" | |"), (V{" | |"}));
  EXPECT_EQ(query_alternatives(""), (V{""}));
  EXPECT_EQ(query_alternatives("ÉTÉ"), (V{"été"}));
  EXPECT_EQ(query_alternatives("ΟΔΟΣ"), (V{"οδος"}));
  EXPECT_EQ(query_alternatives("ΣΑ"), (V{"σα"}));

  EXPECT_TRUE(any_line_contains_any({"save"}, "Discard\r\nSAVE changes"));
  EXPECT_FALSE(any_line_contains_any({"a\nb"}, "a\nb"));
  EXPECT_FALSE(any_line_contains_any({}, "anything"));
  EXPECT_TRUE(any_line_contains_any({""}, "x"));
  EXPECT_FALSE(any_line_contains_any({""}, ""));
  EXPECT_TRUE(any_line_contains_any({"b\r"}, "ab\rc"));  // a lone CR stays in its line
}

}  // namespace
}  // namespace kiv::core
