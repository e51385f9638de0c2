// The click tool's flat argument form: what reads, and the exact argument
// error the click tool returns for what does not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kiv/core/browser/page_tools_click_input.hpp"

namespace kiv::core {
namespace {

using Json = nlohmann::ordered_json;

// "ok" or the message the error result carries.
std::string outcome(const char* text) {
  auto r = parse_legacy_click_input(Json::parse(text));
  if (std::holds_alternative<contract::LegacyClickInput>(r)) return "ok";
  const auto& result = std::get<ToolResult>(r);
  EXPECT_TRUE(result.error());
  const Json* s = result.structured_json();
  if (s == nullptr) return "no structured content";
  // The keys stand in the order code, tool, details.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "tool", "details"}));
  EXPECT_EQ((*s)["code"], "invalid_arguments");
  EXPECT_EQ((*s)["tool"], "click");
  EXPECT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content.at(0).text, "click: invalid arguments: " + (*s)["details"].get<std::string>());
  return (*s)["details"].get<std::string>();
}

TEST(LegacyClickInput, ReadsOrRefusesWithTheClickArgumentError) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"x":10,"y":20})", "ok"},
      {R"({"x":10,"y":20,"scope":"desktop","button":{"right":null},"count":2})", "ok"},
      {R"({"x":10,"y":20,"_session_id":"s","other":{"deep":[1]}})", "ok"},
      {R"({"x":"10","y":20})", "invalid type: string \"10\", expected f64"},
      {R"({})", "missing field `x`"},
      {R"({"y":1})", "missing field `x`"},
      {R"({"x":1,"y":2,"target":{"kind":"window","pid":41,"window_id":7,"extra":true}})", "ok"},
      {R"({"x":1,"y":2,"target":{"kind":"screen"}})", "unknown variant `screen`, expected `window` or `desktop`"},
      {R"({"x":1,"y":2,"target":{"pid":41,"window_id":7}})", "missing field `kind`"},
      {R"({"x":1,"y":2,"target":{"kind":"desktop"}})", "missing field `display_id`"},
      {R"({"x":1,"y":2,"target":{"kind":"window","pid":-1,"window_id":7}})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":1,"y":2,"target":"desktop"})",
       "invalid type: string \"desktop\", expected internally tagged enum ActionTarget"},
      {R"({"x":1,"y":2,"button":{"left":null,"right":null}})", "invalid value: map, expected map with a single key"},
      {R"({"x":1,"y":2,"button":"Left"})", "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {R"({"x":1,"y":2,"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"x":1,"y":2,"count":null})", "ok"},
      {R"([5,6])", "ok"},
      {R"([5])", "invalid length 1, expected struct LegacyClickInput with 7 elements"},
      {R"({"x":1,"y":2,"target":["window",41,7]})", "ok"},
      {R"({"x":1,"y":2,"target":["window",41]})",
       "invalid length 1, expected struct variant ActionTarget::Window with 2 elements"},
      {R"({"x":1,"y":2,"target":["window",41,7,9]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"x":1,"y":2,"target":[]})", "missing field `kind`"},
      {R"({"x":1,"y":2,"target":["desktop"]})",
       "invalid length 0, expected struct variant ActionTarget::Desktop with 1 element"},
      {R"({"x":1,"y":2,"target":["desktop","primary","x"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"x":1,"y":2,"target":["screen",1]})", "unknown variant `screen`, expected `window` or `desktop`"},
      {R"([1,2,["window",41,7],"desktop"])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(LegacyClickInput, ValuesLandInTheirFields) {
  auto r = parse_legacy_click_input(
      Json::parse(R"({"x":10,"y":20,"scope":"desktop","button":{"right":null},"count":2,"_internal":1})"));
  ASSERT_TRUE(std::holds_alternative<contract::LegacyClickInput>(r));
  const auto& in = std::get<contract::LegacyClickInput>(r);
  EXPECT_EQ(in.x, 10.0);
  EXPECT_EQ(in.y, 20.0);
  EXPECT_EQ(in.scope, contract::DesktopScope::desktop);
  EXPECT_EQ(in.button, contract::MouseButton::right);
  EXPECT_EQ(in.count, 2u);
  EXPECT_FALSE(in.target);
  EXPECT_FALSE(in.session);

  auto object_form = parse_legacy_click_input(
      Json::parse(R"({"x":1,"y":2,"target":{"kind":"window","pid":41,"window_id":7}})"));
  auto array_form = parse_legacy_click_input(Json::parse(R"({"x":1,"y":2,"target":["window",41,7]})"));
  ASSERT_TRUE(std::holds_alternative<contract::LegacyClickInput>(object_form));
  ASSERT_TRUE(std::holds_alternative<contract::LegacyClickInput>(array_form));
  EXPECT_EQ(std::get<contract::LegacyClickInput>(object_form).target, contract::ActionTarget::window(41, 7));
  EXPECT_EQ(std::get<contract::LegacyClickInput>(array_form).target, contract::ActionTarget::window(41, 7));

  auto pair = parse_legacy_click_input(Json::parse("[5,6]"));
  ASSERT_TRUE(std::holds_alternative<contract::LegacyClickInput>(pair));
  EXPECT_EQ(std::get<contract::LegacyClickInput>(pair).x, 5.0);
  EXPECT_EQ(std::get<contract::LegacyClickInput>(pair).y, 6.0);
}

}  // namespace
}  // namespace kiv::core
