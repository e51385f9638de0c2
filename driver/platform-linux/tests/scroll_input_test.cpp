// The scroll tool's desktop form reads its arguments strictly: a table of
// argument shapes and the reading each gives, and the tool's refusal of a
// bad call before any wheel step is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pointer/scroll_input.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

std::string reading(const char* text) {
  auto r = pointer::read_scroll_input(Json::parse(text));
  if (auto* refused = std::get_if<core::ToolResult>(&r)) {
    const Json* s = refused->structured_json();
    if (!refused->error() || !s) return "<malformed refusal>";
    EXPECT_EQ((*s)["code"], "invalid_arguments");
    EXPECT_EQ((*s)["tool"], "scroll");
    EXPECT_EQ(result_text(*refused), "scroll: invalid arguments: " + (*s)["detail"].get<std::string>());
    return (*s)["detail"].get<std::string>();
  }
  const auto& in = std::get<contract::ScrollInput>(r);
  std::string out = "x=" + contract::format_float(in.x) + " y=" + contract::format_float(in.y) + " " +
                    std::string(contract::word(in.direction));
  if (in.amount) out += " amount=" + std::to_string(*in.amount);
  if (in.by) out += " by=" + std::string(contract::word(*in.by));
  if (in.scope) out += " scope";
  if (in.session) out += " session=" + *in.session;
  if (in.delivery_mode) out += " mode=" + std::string(contract::word(*in.delivery_mode));
  return out;
}

TEST(ScrollInput, ArgumentShapes) {
  const std::string nine =
      "one of `x`, `y`, `direction`, `target`, `scope`, `session`, `by`, `amount`, `delivery_mode`";
  struct Case {
    const char* args;
    std::string expect;
  } cases[] = {
      {R"({"direction":"down","x":10,"y":20})", "x=10.0 y=20.0 down"},
      {R"({"x":10,"y":20})", "missing field `direction`"},
      {R"({"direction":"down"})", "missing field `x`"},
      {R"({"direction":"down","x":1})", "missing field `y`"},
      {R"({"x":1,"y":2,"direction":{"down":null}})", "x=1.0 y=2.0 down"},
      {R"({"x":1,"y":2,"direction":{"down":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"x":1,"y":2,"direction":{"down":null,"up":null}})", "invalid value: map, expected map with a single key"},
      {R"({"x":1,"y":2,"direction":"Down"})", "unknown variant `Down`, expected one of `up`, `down`, `left`, `right`"},
      {R"({"x":1,"y":2,"direction":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"x":1,"y":2,"direction":null})", "invalid type: null, expected string or map"},
      {R"({"x":1,"y":2,"direction":"up","scope":"window"})", "unknown variant `window`, expected `desktop`"},
      {R"({"x":1,"y":2,"direction":"up","scope":null})", "x=1.0 y=2.0 up"},
      {R"({"x":1,"y":2,"direction":"up","scope":"desktop","by":"page"})", "x=1.0 y=2.0 up by=page scope"},
      {R"({"x":1,"y":2,"direction":"up","amount":0})", "x=1.0 y=2.0 up amount=0"},
      {R"({"x":1,"y":2,"direction":"up","amount":500})", "x=1.0 y=2.0 up amount=500"},
      {R"({"x":1,"y":2,"direction":"up","amount":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"x":1,"y":2,"direction":"up","amount":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"x":"10","y":2,"direction":"up"})", "invalid type: string \"10\", expected f64"},
      {R"({"x":null,"y":2,"direction":"up"})", "invalid type: null, expected f64"},
      {R"({"x":1e3,"y":2,"direction":"up"})", "x=1000.0 y=2.0 up"},
      {R"({"x":1,"y":2,"direction":"up","session":7})", "invalid type: integer `7`, expected a string"},
      {R"({"x":1,"y":2,"direction":"up","session":"s","delivery_mode":"foreground"})",
       "x=1.0 y=2.0 up session=s mode=foreground"},
      {R"({"x":1,"y":2,"direction":"up","wheel":1})", "unknown field `wheel`, expected " + nine},
      {R"([10,20,"left"])", "x=10.0 y=20.0 left"},
      {R"([10,20])", "invalid length 2, expected struct ScrollInput with 9 elements"},
      {R"([10,20,"left",null,null,null,null,null,null,null])",
       "invalid length 10, expected fewer elements in array"},
      {R"("scroll")", "invalid type: string \"scroll\", expected struct ScrollInput"},
      {R"(5)", "invalid type: integer `5`, expected struct ScrollInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading(c.args), c.expect) << c.args;
}

TEST(ScrollInput, TheCallIsNarrowedToTheContractKeysFirst) {
  // Keys the desktop form does not read (internal ones included) are dropped
  // before reading, not refused.
  auto r = pointer::read_scroll_call_input(
      Json::parse(R"({"_session_id":"s","cursor_id":"c","x":3,"y":4,"direction":"left","scope":"desktop"})"));
  ASSERT_TRUE(std::holds_alternative<contract::ScrollInput>(r));
  EXPECT_EQ(std::get<contract::ScrollInput>(r).x, 3.0);
}

TEST(ScrollInput, TheDesktopFormRefusesBadArgumentsBeforeAnyInput) {
  // Nothing here reaches the X server: every call is refused while reading.
  auto tool = tools::make_scroll_tool(nullptr);
  struct Case {
    Json args;
    const char* text;
  } cases[] = {
      {Json{{"scope", "desktop"}, {"x", 1}, {"y", 2}}, "scroll: invalid arguments: missing field `direction`"},
      {Json{{"scope", "desktop"}, {"y", 2}, {"direction", "up"}}, "scroll: invalid arguments: missing field `x`"},
      {Json{{"scope", "desktop"}, {"x", 1}, {"y", 2}, {"direction", "Up"}},
       "scroll: invalid arguments: unknown variant `Up`, expected one of `up`, `down`, `left`, `right`"},
      {Json{{"scope", "desktop"}, {"x", 1}, {"y", 2}, {"direction", "up"}, {"amount", -3}},
       "scroll: invalid arguments: invalid value: integer `-3`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = call_tool(*tool, c.args);
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(result_text(r), c.text) << c.args;
  }
}

}  // namespace
}  // namespace kiv::platform::test
