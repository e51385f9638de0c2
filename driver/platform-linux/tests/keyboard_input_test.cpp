// The keyboard tools' pure parts: the chord and input readers, the road
// choice, the typed-text checks and the published descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "keyboard/app_family.hpp"
#include "keyboard/chord_road.hpp"
#include "keyboard/key_chord.hpp"
#include "keyboard/key_input.hpp"
#include "keyboard/key_outcomes.hpp"
#include "keyboard/text_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "keyboard/typing_routes.hpp"
#include "pointer/pointer_common.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::keyboard {
namespace {

using test::result_text;
using test::structured;

Json J(const char* text) { return Json::parse(text); }

// The strict check of a key text's own modifiers, as the plug-in route
// takes it: no part may be dropped or guessed.
TEST(KeyCombo, StrictChordCheckRefusesWhatItCannotSplitExactly) {
  struct Case {
    const char* text;
    std::vector<std::string> given;
    bool valid;
    std::vector<std::string> modifiers;
    const char* key;
  } cases[] = {
      {"ctrl+c", {}, true, {"ctrl"}, "c"},
      {"Ctrl+Shift+T", {"alt"}, true, {"alt", "ctrl", "shift"}, "T"},
      {"+", {"ctrl"}, true, {"ctrl"}, "+"},
      {"a", {"shift"}, true, {"shift"}, "a"},
      {"", {}, true, {}, ""},
      {"ctrl+", {}, false, {}, ""},
      {"ctrl++", {}, false, {}, ""},
      {"++", {}, false, {}, ""},
      {"+a", {}, false, {}, ""},
      {"a+b", {}, false, {}, ""},
      {"option+a", {}, false, {}, ""},
  };
  for (const auto& c : cases) {
    auto chord = validate_key_chord(c.text, c.given);
    ASSERT_EQ(chord.has_value(), c.valid) << c.text;
    if (!chord) continue;
    EXPECT_EQ(chord->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(chord->key, c.key) << c.text;
  }
}

TEST(KeyCombo, SplitsOnlyWhenEveryPieceBeforeTheKeyIsAModifier) {
  struct Case {
    const char* text;
    std::vector<std::string> modifiers;
    const char* key;
  } cases[] = {
      {"ctrl+c", {"ctrl"}, "c"},        {"Ctrl+Shift+T", {"Ctrl", "Shift"}, "T"},
      {"ctrl++", {"ctrl"}, "+"},        {"ctrl+", {"ctrl"}, "+"},
      {"ctrl++a", {"ctrl"}, "a"},       {"+", {}, "+"},
      {"++", {}, "++"},                 {"+a", {}, "+a"},
      {"a+b", {}, "a+b"},               {"option+a", {}, "option+a"},
      {"enter", {}, "enter"},           {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto combo = parse_key_combo(c.text);
    EXPECT_EQ(combo.modifiers, c.modifiers) << c.text;
    EXPECT_EQ(combo.key, c.key) << c.text;
  }
  for (const char* yes : {"SHIFT", "Control", "windows", "cmd", "meta", "super"}) EXPECT_TRUE(is_command_modifier(yes));
  for (const char* no : {"opt", "option", "altgr", ""}) EXPECT_FALSE(is_command_modifier(no));
}

std::string refusal_detail(const core::ToolResult& r) {
  EXPECT_TRUE(r.error());
  return structured(r).value("detail", std::string());
}

TEST(KeyInputs, ReadersRefuseWithTheToolsInvalidArgumentsResult) {
  auto one = read_hotkey_input(J(R"({"keys":["ctrl"]})"));
  ASSERT_TRUE(std::holds_alternative<core::ToolResult>(one));
  const auto& r = std::get<core::ToolResult>(one);
  EXPECT_EQ(result_text(r), "hotkey: invalid arguments: hotkey.keys must contain at least two keys");
  EXPECT_EQ(structured(r), J(R"({"code":"invalid_arguments","tool":"hotkey",
                                 "detail":"hotkey.keys must contain at least two keys"})"));

  auto two = read_hotkey_input(J(R"({"keys":["ctrl","c"],"_session_id":"x"})"));
  ASSERT_TRUE(std::holds_alternative<contract::HotkeyInput>(two));
  EXPECT_EQ(std::get<contract::HotkeyInput>(two).keys, (std::vector<std::string>{"ctrl", "c"}));

  struct Case {
    const char* args;
    const char* detail;
  } hotkey[] = {
      {R"({})", "missing field `keys`"},
      {R"({"session":5})", "invalid type: integer `5`, expected a string"},
      {R"({"keys":"ctrl+c"})", "invalid type: string \"ctrl+c\", expected a sequence"},
      {R"({"pid":1,"keys":["a","b"]})", "unknown field `pid`, expected one of `keys`, `target`, `scope`, `session`"},
      {R"({"keys":["ctrl","c"],"scope":"window"})", "unknown variant `window`, expected `desktop`"},
      {R"([])", "invalid length 0, expected struct HotkeyInput with 4 elements"},
  };
  for (const auto& c : hotkey) {
    auto read = read_hotkey_input(J(c.args));
    ASSERT_TRUE(std::holds_alternative<core::ToolResult>(read)) << c.args;
    EXPECT_EQ(refusal_detail(std::get<core::ToolResult>(read)), c.detail) << c.args;
  }
  auto positional = read_hotkey_input(J(R"([["ctrl","c"]])"));
  EXPECT_TRUE(std::holds_alternative<contract::HotkeyInput>(positional));

  auto null_mods = read_press_key_input(J(R"({"key":"a","modifiers":null})"));
  ASSERT_TRUE(std::holds_alternative<contract::PressKeyInput>(null_mods));
  EXPECT_FALSE(std::get<contract::PressKeyInput>(null_mods).modifiers.value_or(std::vector<std::string>{}).size());
  auto null_key = read_press_key_input(J(R"({"key":null})"));
  ASSERT_TRUE(std::holds_alternative<core::ToolResult>(null_key));
  EXPECT_EQ(refusal_detail(std::get<core::ToolResult>(null_key)), "invalid type: null, expected a string");

  auto text = read_type_text_input(J(R"({"text":"hi","_session_id":"s"})"));
  ASSERT_TRUE(std::holds_alternative<contract::TypeTextInput>(text));
  EXPECT_EQ(std::get<contract::TypeTextInput>(text).text, "hi");
  auto no_text = read_type_text_input(J(R"({})"));
  ASSERT_TRUE(std::holds_alternative<core::ToolResult>(no_text));
  EXPECT_EQ(refusal_detail(std::get<core::ToolResult>(no_text)), "missing field `text`");
  EXPECT_EQ(structured(std::get<core::ToolResult>(no_text))["tool"], "type_text");

  // The desktop roads read only the contract's names: window-road arguments
  // never make them refuse.
  auto filtered = typed_press_key_input(J(R"({"key":"Return","window_id":5,"delivery_mode":"foreground"})"));
  EXPECT_TRUE(std::holds_alternative<contract::PressKeyInput>(filtered));
}

TEST(KeyInputs, RoadChoiceAndChordLists) {
  EXPECT_TRUE(desktop_road(J(R"({"scope":"desktop"})"), false));
  EXPECT_FALSE(desktop_road(J(R"({"scope":"desktop","pid":null})"), false));
  EXPECT_FALSE(desktop_road(J(R"({"scope":"Desktop"})"), true));
  EXPECT_TRUE(desktop_road(J(R"({"coordinate_frame":"desktop"})"), true));
  EXPECT_FALSE(desktop_road(J(R"({"coordinate_frame":"desktop"})"), false));
  EXPECT_TRUE(desktop_road(J(R"({"coordinate_frame":"desktop","scope":"window"})"), true));
  EXPECT_FALSE(key_chord_list({}, "a"));
  EXPECT_EQ(*key_chord_list({"ctrl"}, "r"), (std::vector<std::string>{"ctrl", "r"}));

  auto chord = chord_keysyms("T", {"Ctrl", "shift", "control"});
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->modifiers, (std::vector<std::uint32_t>{0xFFE3, 0xFFE1}));
  EXPECT_EQ(chord->key, static_cast<std::uint32_t>('t'));
  EXPECT_EQ(chord_keysyms("nosuchkey", {}).error().message(), "Unknown key: nosuchkey");
  EXPECT_EQ(chord_keysyms("a", {"option"}).error().message(), "Unknown modifier: option");
}

TEST(TypedText, CountsChecksAndCleansTheText) {
  EXPECT_EQ(count_characters("Grüße"), 5u);
  EXPECT_EQ(count_characters("a\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(first_chars(std::string(250, 'x'), 200).size(), 200u);
  EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");

  EXPECT_FALSE(untypeable_text("tab\tline\nreturn\r \xC3\xA9 \xF0\x9F\x98\x80"));
  for (const char* bad : {"a\x01" "b", "\x1B[2J", "x\x7F", "\xC2\x85", "\xFF"}) EXPECT_TRUE(untypeable_text(bad)) << bad;
  EXPECT_EQ(*untypeable_text("ab\x07"),
            "the text holds the control character U+0007 at character 3; only tab, line feed and carriage return can "
            "be typed. Nothing was typed");

  EXPECT_EQ(sanitize_tool_text("hello</parameter>\n</invoke>", Json::object()), "hello");
  EXPECT_EQ(sanitize_tool_text("hello </parameter>", J(R"({"literal":true})")), "hello </parameter>");
  EXPECT_EQ(sanitize_tool_text("<b>bold</b>", Json::object()), "<b>bold</b>");
  EXPECT_EQ(sanitize_tool_text("a < b", Json::object()), "a < b");

  EXPECT_EQ(delay_ms_arg(J(R"({"delay_ms":5000})")), 200u);
  for (const char* zero : {R"({"delay_ms":"5"})", R"({"delay_ms":1.5})", R"({"delay_ms":-3})", R"({})"})
    EXPECT_EQ(delay_ms_arg(J(zero)), 0u) << zero;
  EXPECT_EQ(type_text_step_duration(1, 0), std::chrono::milliseconds(12040));
  EXPECT_EQ(type_text_step_duration(1000, 0), std::chrono::milliseconds(52000));

  struct Match {
    const char* a;
    const char* b;
    bool same;
  } matches[] = {{" x ", "x", true},        {"42", "42.0000001", true}, {"1000000", "1000000.5", true},
                 {"0.0000001", "0", true},  {"cat", "dog", false},      {"42", "43", false}};
  for (const auto& m : matches) EXPECT_EQ(values_match(m.a, m.b), m.same) << m.a << " vs " << m.b;
  EXPECT_TRUE(readback_confirms("abc", "xxabcxx"));
  EXPECT_FALSE(readback_confirms("abc", "ab"));
  EXPECT_TRUE(readback_confirms("42.0", "42"));
  EXPECT_TRUE(readback_confirms("1e3", "1000"));
  EXPECT_FALSE(readback_confirms("   ", "   "));
}

TEST(AppFamily, DescendantsComeFromTheChildrenLists) {
  auto mine = descendants_from_children_lists(static_cast<std::uint32_t>(::getppid()));
  ASSERT_TRUE(mine);
  EXPECT_NE(std::find(mine->begin(), mine->end(), static_cast<std::uint32_t>(::getpid())), mine->end());
  auto family = read_app_family(static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(family.chromium);
  EXPECT_FALSE(family.webkit);
  EXPECT_FALSE(descendants_from_children_lists(0x7ffffff0u));
}

TEST(KeyResults, ReadBackAnswersAndInputErrors) {
  auto confirmed = verified_typing_result(false, "abc", 7, "via targeted AT-SPI", std::string("xxabcxx"));
  EXPECT_EQ(result_text(confirmed), "Typed 3 character(s) into element [7] (via targeted AT-SPI); it reads back 'xxabcxx'.");
  EXPECT_EQ(structured(confirmed)["effect"], "confirmed");
  EXPECT_EQ(structured(confirmed)["evidence"][0]["detail"], "element [7] reads back the typed text");
  auto mismatch = verified_typing_result(false, "abc", 7, "via targeted AT-SPI", std::string("ab"));
  EXPECT_EQ(result_text(mismatch), "Typed 3 character(s) (via targeted AT-SPI).");
  ASSERT_EQ(mismatch.content.size(), 2u);
  EXPECT_EQ(structured(mismatch)["readback"], "ab");
  EXPECT_EQ(structured(mismatch)["verified"], false);

  auto timeout =
      pointer::outcome_from_input_error(Error("foreground_timeout: press_key did not complete within 12.04s; x"));
  EXPECT_TRUE(timeout.error());
  EXPECT_EQ(structured(timeout)["code"], "foreground_timeout");
  auto landed = pointer::outcome_from_input_error(input_may_have_landed("typing stopped after 2 of 5 characters"));
  EXPECT_EQ(structured(landed)["code"], "input_may_have_landed");
  EXPECT_EQ(structured(landed)["effect"], "unknown");
}

TEST(KeyDescriptors, PublishTheirSchemasInOrder) {
  auto names = [](const core::ToolDescriptor& d) {
    std::vector<std::string> out;
    for (auto& [k, v] : d.input_schema.get()["properties"].items()) out.push_back(k);
    return out;
  };
  const auto& hotkey = hotkey_definition();
  EXPECT_EQ(hotkey.description.size(), 565u);
  EXPECT_EQ(names(hotkey), (std::vector<std::string>{"session", "pid", "window_id", "keys", "element_token", "x", "y",
                                                     "scope", "delivery_mode"}));
  EXPECT_EQ(hotkey.input_schema.get()["required"], J(R"(["keys"])"));
  const auto& press = press_key_definition();
  EXPECT_EQ(press.input_schema.get()["properties"]["x"]["description"].get<std::string>().size(), 340u);
  EXPECT_EQ(names(press), (std::vector<std::string>{"session", "pid", "window_id", "key", "modifiers", "element_token",
                                                    "x", "y", "scope", "coordinate_frame", "delivery_mode"}));
  const auto& type = build_type_text_descriptor();
  EXPECT_EQ(names(type), (std::vector<std::string>{"session", "pid", "window_id", "text", "delay_ms", "literal",
                                                   "element_token", "x", "y", "scope", "coordinate_frame",
                                                   "delivery_mode"}));
  for (const auto* d : {&hotkey, &press, &type}) {
    EXPECT_EQ(d->input_schema.get()["additionalProperties"], false);
    EXPECT_TRUE(d->destructive && d->open_world && !d->read_only && !d->idempotent);
  }
  auto tool = make_hotkey_tool(nullptr);
  EXPECT_EQ(&tool->definition(), &hotkey);  // built once
}

TEST(KeyTools, RefusalsBeforeAnyInput) {
  auto hotkey = make_hotkey_tool(nullptr);
  auto press = make_press_key_tool(nullptr);
  auto type = make_type_text_tool(nullptr);
  // Missing chord or text is reported before anything else.
  EXPECT_EQ(result_text(test::call_tool(*press, J(R"({"pid":1,"element_token":"bad"})"))),
            "Missing required string field: key");
  auto no_text = test::call_tool(*type, J(R"({"pid":1,"element_token":"bad"})"));
  EXPECT_EQ(result_text(no_text), "Missing required string field: text");
  auto control = test::call_tool(*type, J(R"({"pid":1,"window_id":5,"text":"a\u0001b"})"));
  EXPECT_EQ(structured(control)["code"], "invalid_arguments");
  // Desktop roads.
  auto one_key = test::call_tool(*hotkey, J(R"({"scope":"desktop","keys":["ctrl","shift"]})"));
  EXPECT_EQ(result_text(one_key), "keys must include at least one non-modifier key.");
  auto window_scope = test::call_tool(*press, J(R"({"coordinate_frame":"desktop","scope":"window","key":"a"})"));
  EXPECT_EQ(structured(window_scope)["code"], "invalid_arguments");
}

}  // namespace
}  // namespace kiv::platform::keyboard
