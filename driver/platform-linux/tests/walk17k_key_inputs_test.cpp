// The key tools' typed input readers: the refusal met first, in the words
// and with the error result the tools return, and what a reading keeps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "focus/focus_guard.hpp"
#include "keyboard/key_input.hpp"
#include "keyboard/key_outcomes.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

Json J(const char* text) { return Json::parse(text); }

// The reader's detail, or "" when it read a record.
template <class T>
std::string detail_of(const std::variant<T, core::ToolResult>& read, const char* tool) {
  if (std::holds_alternative<T>(read)) return "";
  const auto& r = std::get<core::ToolResult>(read);
  EXPECT_TRUE(r.error());
  const Json s = structured(r);
  EXPECT_EQ(s.value("code", ""), "invalid_arguments");
  EXPECT_EQ(s.value("tool", ""), tool);
  EXPECT_EQ(result_text(r), std::string(tool) + ": invalid arguments: " + s.value("detail", ""));
  return s.value("detail", "");
}

TEST(Walk17kKeyInputs, HotkeyReaderMeetsTheFirstRefusalInOrder) {
  struct Case {
    const char* args;
    const char* detail;  // "" reads
  } cases[] = {
      {R"([["a","b"],null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"([["a","b"],null,null,null])", ""},
      {R"(5)", "invalid type: integer `5`, expected struct HotkeyInput"},
      {R"("ctrl+c")", "invalid type: string \"ctrl+c\", expected struct HotkeyInput"},
      {R"({"keys":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"keys":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"keys":null})", "invalid type: null, expected a sequence"},
      {R"({"keys":{"a":1}})", "invalid type: map, expected a sequence"},
      // The count belongs to the keys value: it is met before a later field.
      {R"({"keys":["a"],"session":5})", "hotkey.keys must contain at least two keys"},
      {R"({"session":5,"keys":["a"]})", "invalid type: integer `5`, expected a string"},
      {R"([["a"],null,null,5])", "hotkey.keys must contain at least two keys"},
      {R"([["a","b"],null,null,5])", "invalid type: integer `5`, expected a string"},
      {R"({"session":true,"keys":["a","b"]})", "invalid type: boolean `true`, expected a string"},
      {R"({"keys":["a","b"],"scope":"Desktop"})", "unknown variant `Desktop`, expected `desktop`"},
      {R"({"keys":["a","b"],"scope":"desktop"})", ""},
      {R"({"keys":["a","b"],"x":1})", "unknown field `x`, expected one of `keys`, `target`, `scope`, `session`"},
      {R"({"_cursor":1,"keys":["a","b"]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(keyboard::read_hotkey_input(J(c.args)), "hotkey"), c.detail) << c.args;
}

TEST(Walk17kKeyInputs, PressKeyReaderMeetsTheFirstRefusalInOrder) {
  struct Case {
    const char* args;
    const char* detail;
  } cases[] = {
      {R"({})", "missing field `key`"},
      {R"({"key":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"key":"a","modifiers":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"key":"a","modifiers":"ctrl"})", "invalid type: string \"ctrl\", expected a sequence"},
      {R"({"key":"a","x":1})", "unknown field `x`, expected one of `key`, `target`, `scope`, `session`, `modifiers`"},
      {R"({"modifiers":[2]})", "invalid type: integer `2`, expected a string"},
      {R"([])", "invalid length 0, expected struct PressKeyInput with 5 elements"},
      {R"(["a",null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct PressKeyInput"},
      {R"(null)", "invalid type: null, expected struct PressKeyInput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail_of(keyboard::read_press_key_input(J(c.args)), "press_key"), c.detail) << c.args;

  // What a reading keeps: the key as given, the modifiers in order, an empty
  // list as an empty list.
  auto empty = keyboard::read_press_key_input(J(R"({"key":"ctrl+c","modifiers":[]})"));
  ASSERT_TRUE(std::holds_alternative<contract::PressKeyInput>(empty));
  EXPECT_EQ(std::get<contract::PressKeyInput>(empty).key, "ctrl+c");
  ASSERT_TRUE(std::get<contract::PressKeyInput>(empty).modifiers.has_value());
  EXPECT_TRUE(std::get<contract::PressKeyInput>(empty).modifiers->empty());
  auto positional = keyboard::read_press_key_input(J(R"(["Tab",null,null,null,["shift","ctrl"]])"));
  ASSERT_TRUE(std::holds_alternative<contract::PressKeyInput>(positional));
  EXPECT_EQ(std::get<contract::PressKeyInput>(positional).modifiers,
            (std::optional<std::vector<std::string>>{{"shift", "ctrl"}}));
}

// A foreground key that opened a menu leaves the focus on the target and
// says why, right after the unverified sentence, and its evidence names the
// open menu and the popup's pid in the foreground report; without a menu
// that kept the focus neither is added.
TEST(Walk17kKeyResults, AForegroundKeyThatOpenedAMenuSaysWhyTheFocusStayed) {
  struct Case {
    const char* name;
    bool restored;
    std::optional<std::uint32_t> grab;
    const char* tail;        // what follows the unverified sentence
    const char* menu;        // what the foreground report adds after focus_after
    const char* focus;       // the focus report's members, at the end
  } cases[] = {
      {"a menu kept the focus", false, 4242,
       " The target was left focused because a menu is open (a new popup of pid 4242); giving the focus back would "
       "close it.",
       R"(,"focus_outcome":"menu_open","grab_held_by":4242)",
       R"("focus_changed":true,"focus_restored":false,"focus_outcome":"grab_held","grab_held_by":4242)"},
      {"the focus came back", true, std::nullopt, "", "", R"("focus_changed":false,"focus_restored":true)"},
      {"the focus came back past a popup", true, 4242, "", "",
       R"("focus_changed":false,"focus_restored":true,"grab_held_by":4242)"},
      {"not restored, no menu", false, std::nullopt, "", "",
       R"("focus_changed":true,"focus_restored":false,"focus_outcome":"not_restored")"},
  };
  const std::string head =
      "Pressed key 'F10' as a real key event (delivery_mode=foreground, focus_after=unknown); not verified \xE2\x80\x94 "
      "confirm with a screenshot.";
  for (const auto& c : cases) {
    keyboard::KeyDelivery d;
    d.kind = keyboard::KeyDelivery::Kind::foreground;
    d.guarded.emplace();
    d.guarded->focus.emplace();
    d.guarded->focus->focus_restored = c.restored;
    d.guarded->focus->focus_changed = !c.restored;
    d.guarded->focus->grab_held_by = c.grab;
    auto r = keyboard::key_action_result("Pressed key 'F10'", d);
    const std::string text = result_text(r);
    ASSERT_EQ(text.rfind(head, 0), 0u) << c.name << ": " << text;
    EXPECT_EQ(text.substr(head.size(), std::string(c.tail).size()), c.tail) << c.name << ": " << text;
    if (std::string(c.tail).empty()) EXPECT_EQ(text.find("giving the focus back"), std::string::npos) << text;
    EXPECT_EQ(structured(r).dump(),
              std::string(R"({"path":"key_events_fg","verified":false,"delivery_mode":"foreground",)"
                          R"("effect":"unverifiable","foreground":{"activated":true,"retried_activation":false,)"
                          R"("confirm_ms":0,"focus_after":"unknown")") +
                  c.menu +
                  R"(},"focus_after":"unknown","evidence":[{"kind":"native_api_result","detail":"real input )"
                  R"(delivered to the activated window (focus_after=unknown); no window change observed"}],)" +
                  c.focus + "}")
        << c.name;
  }
}

}  // namespace
}  // namespace kiv::platform::test
