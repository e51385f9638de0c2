// The clean-up of a text before it is typed: closing tags of the agent's call
// syntax left dangling at its end are dropped; everything else stays.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keyboard/key_outcomes.hpp"

namespace kiv::platform::keyboard {
namespace {

TEST(TypedTextCleanup, DropsOnlyDanglingClosingTagsOfTheCallSyntax) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"hello \n</invoke>", "hello"},
      {"done</parameter>\n</invoke>\n</function_calls>\n", "done"},
      {"x</INVOKE>", "x"},
      {"x</Parameter>", "x"},
      {"</invoke>", ""},
      {"  </parameter>  ", ""},
      // A pair is the person's content.
      {"<invoke name=\"a\">body</invoke>", "<invoke name=\"a\">body</invoke>"},
      {"<invoke>body</invoke>", "<invoke>body</invoke>"},
      {"<text></text>", "<text></text>"},
      {"<PARAMETER\tx>v</parameter>", "<PARAMETER\tx>v</parameter>"},
      // A longer name does not open the tag that is closed.
      {"<invokes>a</invoke>", "<invokes>a"},
      // Not the call syntax, or not a tag: kept, with what stands before.
      {"x </invoke >", "x </invoke >"},
      {"<b>bold</b>", "<b>bold</b>"},
      {"a</div></invoke>", "a</div>"},
      {"a</invoke></div>", "a</invoke></div>"},
      {"a < b", "a < b"},
      {"keep trailing   ", "keep trailing   "},
      {"mid </invoke> text", "mid </invoke> text"},
      {"", ""},
      // Unicode white space before the tag goes with it.
      {"caf\xC3\xA9\xC2\xA0\xE3\x80\x80</tool_call>", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_tool_text(c.text, Json::object()), c.expected) << c.text;
}

TEST(TypedTextCleanup, OnlyABooleanLiteralKeepsTheTags) {
  const std::string text = "x\n</invoke>";
  EXPECT_EQ(sanitize_tool_text(text, Json::parse(R"({"literal":true})")), text);
  for (const char* args : {R"({"literal":"true"})", R"({"literal":1})", R"({"literal":false})", "null", "[true]"})
    EXPECT_EQ(sanitize_tool_text(text, Json::parse(args)), "x") << args;
}

}  // namespace
}  // namespace kiv::platform::keyboard
