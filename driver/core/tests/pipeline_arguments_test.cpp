// Argument helpers and the four preparation steps of a call's arguments.
#include "kiv/core/pipeline/argument_normalization.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using testing::J;

TEST(KeyAlias, MapsNavigationAliasesOnly) {
  for (const char* name : {"PageDown", "Page Down", "page_down", "Page-Down", "PGDN"})
    EXPECT_EQ(canonical_key_alias(name), std::optional<std::string_view>("pagedown")) << name;
  EXPECT_EQ(canonical_key_alias("Down Arrow"), std::optional<std::string_view>("down"));
  EXPECT_EQ(canonical_key_alias("Forward-Delete"), std::optional<std::string_view>("delete"));
  for (const char* name : {"Del", "Escape", "Home", "up"}) EXPECT_EQ(canonical_key_alias(name), std::nullopt) << name;
}

TEST(Splitters, KeepOrDropEmptyPieces) {
  EXPECT_EQ(split_key_chord(" + "), std::vector<std::string>{});
  EXPECT_EQ(split_key_chord("ctrl+"), std::vector<std::string>{"ctrl"});
  EXPECT_EQ(split_key_chord("ctrl ++ s"), (std::vector<std::string>{"ctrl", "s"}));
  EXPECT_EQ(split_plus_pieces("+"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split_menu_path("File >> Save"), (std::vector<std::string>{"File", "Save"}));
  EXPECT_EQ(split_menu_path("File \xE2\x86\x92 Save"), (std::vector<std::string>{"File", "Save"}));
  EXPECT_EQ(split_menu_path(">"), std::vector<std::string>{});
  EXPECT_EQ(find_plus_sign("a+b"), std::optional<std::size_t>(1));
}

TEST(ScrollDelta, ReadsNumbersAndNumericTexts) {
  Json neg = " -2.5 ";
  EXPECT_EQ(*read_scroll_delta(&neg), -2.5);
  EXPECT_EQ(*read_scroll_delta(nullptr), 0.0);
  Json null_value = nullptr;
  EXPECT_EQ(*read_scroll_delta(&null_value), 0.0);
  struct Case {
    Json value;
    const char* message;
  } cases[] = {
      {true, "dx/dy must be numbers, got true"},
      {J("[1]"), "dx/dy must be numbers, got [1]"},
      {"abc", "dx/dy must be numbers, got \"abc\""},
      {"inf", "dx/dy must be numbers, got \"inf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_scroll_delta(&c.value).error(), c.message);
}

TEST(NamespaceText, RemovesTextAndReportsKeyCollisions) {
  Json v = J(R"({"a":"NSx","NSb":["NSy"]})");
  EXPECT_FALSE(strip_namespace_text(v, "NS"));
  EXPECT_EQ(to_text(v), R"({"a":"x","b":["y"]})");
  Json c = J(R"({"NSk":1,"z":0,"k":2})");
  EXPECT_TRUE(strip_namespace_text(c, "NS"));
  EXPECT_EQ(to_text(c), R"({"k":2,"z":0})");
  Json arr = J(R"([1,{"NSk":1,"k":2}])");
  EXPECT_TRUE(strip_namespace_text(arr, "NS"));
}

TEST(InternalArguments, UnderscoreKeysGoAndTheLastKeyMovesIn) {
  Json args = J(R"({"_a":1,"b":2,"_c":3,"d":4})");
  strip_internal_arguments(args);
  EXPECT_EQ(to_text(args), R"({"d":4,"b":2})");
}

TEST(AbsenceCodes, ExactNamesOnly) {
  EXPECT_TRUE(is_absence_error_code("not_found"));
  EXPECT_FALSE(is_absence_error_code("Not_found"));
  EXPECT_FALSE(is_absence_error_code("notfound"));
}

TEST(Coercion, FollowsDeclaredTypes) {
  Json schema = J(R"({"properties":{
      "a":{"type":["integer","null"]},"b":{"type":"integer"},"c":{"type":["string","integer"]},
      "d":{"type":"boolean"},"e":{"type":"boolean"},"f":{"type":"integer"},"g":{"type":"integer"},
      "h":{"anyOf":[{"type":"number"},{"type":"null"}]},"i":{"oneOf":[{"type":"boolean"}]},
      "j":{"type":["boolean","integer"]},"k":{}}})");
  Json args = J(R"({"a":" 42 ","b":"4.2","c":"42","d":"TRUE","e":"yes","f":"18446744073709551615",
                    "g":"-5","h":"3","i":"False","j":"7","k":"9","z":"1"})");
  coerce_string_arguments(schema, args);
  EXPECT_EQ(to_text(args), R"({"a":42,"b":"4.2","c":"42","d":true,"e":"yes","f":18446744073709551615,"g":-5,"h":3.0,"i":false,"j":7,"k":"9","z":"1"})");
}

TEST(DeliveryMode, ReducedToForegroundOrBackground) {
  ToolDescriptor with;
  with.input_schema.get() = J(R"({"properties":{"delivery_mode":{"type":"string"}}})");
  ToolDescriptor without;
  without.input_schema.get() = J(R"({"properties":{}})");
  struct Case {
    const ToolDescriptor* d;
    const char* in;
    const char* out;
  } cases[] = {
      {&with, R"({"delivery_mode":"Foreground"})", R"({"delivery_mode":"foreground"})"},
      {&with, R"({"delivery_mode":"later"})", R"({"delivery_mode":"background"})"},
      {&with, R"({"dispatch":1,"x":2})", R"({"x":2,"delivery_mode":"background"})"},
      {&with, R"({"delivery_mode":"foreground","dispatch":"x"})", R"({"delivery_mode":"foreground"})"},
      {&without, R"({"dispatch":"foreground"})", R"({"dispatch":"foreground"})"},
  };
  for (const auto& c : cases) {
    Json args = J(c.in);
    normalize_delivery_mode(*c.d, args);
    EXPECT_EQ(to_text(args), c.out) << c.in;
  }
}

struct NormCase {
  const char* tool;
  const char* in;
  const char* out;  // the arguments afterwards, or the error text
  bool error = false;
};

class Normalization : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalization, RewritesLegacyForms) {
  const auto& c = GetParam();
  Json args = J(c.in);
  auto error = normalize_tool_arguments(c.tool, args);
  if (c.error) {
    ASSERT_TRUE(error.has_value()) << c.in;
    EXPECT_EQ(*error, c.out);
  } else {
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(to_text(args), c.out) << c.tool << " " << c.in;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Normalization,
    ::testing::Values(
        NormCase{"set_value", R"({"value":3})", R"({"value":"3"})"},
        NormCase{"set_value", R"({"value":2.5})", R"({"value":"2.5"})"},
        NormCase{"zoom", R"({"x":10,"y":"20","w":5,"h":8})", R"({"x1":10.0,"x2":15.0,"y1":20.0,"y2":28.0})"},
        NormCase{"zoom", R"({"x1":0,"x2":5,"y":1,"height":2})", R"({"x1":0,"x2":5,"y1":1.0,"y2":3.0})"},
        NormCase{"zoom", R"({"x":1})", R"({"x":1})"},
        NormCase{"zoom", R"({"x":"inf","width":2})", R"({"x":null,"width":2})"},
        NormCase{"hotkey", R"({"keys":"ctrl + shift + s"})", R"({"keys":["ctrl","shift","s"]})"},
        NormCase{"hotkey", R"({"keys":["Page Down",3]})", R"({"keys":["pagedown",3]})"},
        NormCase{"press_key", R"({"key":"ctrl+shift+t","modifiers":["ctrl"]})",
                 R"({"key":"t","modifiers":["ctrl","shift"]})"},
        NormCase{"press_key", R"({"key":"ctrl++"})", R"({"key":"ctrl++"})"},
        NormCase{"press_key", R"({"key":"+"})", R"({"key":"+"})"},
        NormCase{"press_key", R"({"key":"a+ +b"})", R"({"key":"a+ +b"})"},
        NormCase{"press_key", R"({"key":"  Page Down "})", R"({"key":"pagedown"})"},
        NormCase{"invoke_menu", R"({"menu":"File > Save As"})", R"({"path":["File","Save As"]})"},
        NormCase{"invoke_menu", R"({"path":" [\"File\", \"Open\"] "})", R"({"path":["File","Open"]})"},
        NormCase{"invoke_menu", R"({"path":"   "})", R"({"path":"   "})"},
        NormCase{"invoke_menu", R"({"path":"[1]>x"})", R"({"path":["[1]","x"]})"},
        NormCase{"scroll", R"({"dx":120})", R"({"direction":"right","amount":1})"},
        NormCase{"scroll", R"({"dy":-3})", R"({"direction":"up","amount":3})"},
        NormCase{"scroll", R"({"dy":0.2})", R"({"direction":"down","amount":1})"},
        NormCase{"scroll", R"({"dy":7000})", R"({"direction":"down","amount":50})"},
        NormCase{"scroll", R"({"dx":3,"amount":9})", R"({"amount":9,"direction":"right"})"},
        NormCase{"scroll", R"({"dx":2,"direction":"down"})", R"({"direction":"down"})"},
        NormCase{"scroll", R"({"dx":5,"dy":2.5})",
                 "scroll moves along one axis per call, got dx=5 and dy=2.5. Pass only dx or dy (or direction and "
                 "amount), or use two scroll steps in run_steps.",
                 true},
        NormCase{"scroll", R"({"dx":0,"dy":null})",
                 "dx and dy are both 0, so there is nothing to scroll. Pass direction (up, down, left or right) and "
                 "amount (wheel notches). To hover without scrolling, use move_cursor.",
                 true},
        NormCase{"scroll", R"({"dx":"x"})", "dx/dy must be numbers, got \"x\"", true},
        NormCase{"set_config", R"({"key":"_internal","value":1})", "key '_internal' is reserved", true},
        NormCase{"set_config", R"({"key":"x","value":null})", R"({"x":null})"},
        NormCase{"set_config", R"({"value":1})", "value requires an exact key", true},
        NormCase{"set_config", R"({"key":"x"})", "key requires an exact value", true},
        NormCase{"set_config", R"({"key":3,"value":1})", "key requires an exact value", true},
        NormCase{"set_config", R"({"session":"a"})", R"({"session":"a"})"}));

TEST(UnknownArguments, ClosedSchemasOnly) {
  ToolDescriptor click;
  click.name = "click";
  click.input_schema.get() =
      J(R"({"type":"object","properties":{"pid":{},"x":{},"y":{}},"additionalProperties":false})");
  auto message = unknown_arguments_message("click", click, J(R"({"pid":1,"role":"button"})"));
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "argument role; accepted: pid, x, y, ui_tree_revision, target. To target by role/name/app/window, send the same "
            "arguments as one run_steps step: run_steps {\"steps\":[{\"click\": {...}}]}");
  auto two = unknown_arguments_message("click", click, J(R"({"q":1,"role":2})"));
  EXPECT_EQ(*two, "arguments q, role; accepted: pid, x, y, ui_tree_revision, target");

  ToolDescriptor open;
  open.input_schema.get() = J(R"({"type":"object","properties":{"pid":{}}})");
  EXPECT_EQ(unknown_arguments_message("zoom", open, J(R"({"whatever":1})")), std::nullopt);
  EXPECT_EQ(unknown_arguments_message("click", click, J(R"({"session":"s","pid":1})")), std::nullopt);
}

}  // namespace
}  // namespace kiv::core
