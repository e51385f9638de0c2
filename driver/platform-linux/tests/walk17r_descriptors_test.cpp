// What the keyboard tools and invoke_menu publish before any call, compared
// whole: every schema as the JSON text tools/list writes (member order
// included), the descriptions byte for byte and the four hints.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "keyboard/key_schema.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "tools/linux_tools.hpp"

namespace kiv::platform::test {
namespace {

const char* const kSession =
    R"({"type":"string","description":"For multi-call work, prefer a short public session label and repeat it on every call that accepts it."})";
const char* const kHandle =
    R"({"type":"string","pattern":"^s[0-9a-f]{8}:[0-9]+$","description":"Element handle `<snapshot_id>:<row>` from get_window_state: row `[11]` of snapshot s0000002a is \"s0000002a:11\"."})";
const char* const kDelivery =
    R"({"type":"string","enum":["background","foreground"],"description":"Input delivery mode. 'background' (default) never activates or raises the target window. On X11 it injects via XTEST / the XInput2 master pointer (no focus steal). On Wayland it goes through libei + xdg-desktop-portal, which injects to the compositor's input focus \u2014 Wayland's security model has no per-window background targeting, so a specific non-focused window cannot be aimed at; when no libei backend is available the tool returns a structured background_unavailable error. 'foreground' is the explicit escalation: activate the target (X11 _NET_ACTIVE_WINDOW; Wayland compositor activate), inject, then restore the prior active window \u2014 a brief focus swap unless the target was already active. Matches the macOS / Windows delivery_mode surface.","default":"background"})";
const char* const kFrame =
    R"({"type":"string","enum":["window","desktop"],"description":"Frame of x/y (and from_x/from_y/to_x/to_y). Default \"window\": window-local screenshot pixels as returned by get_window_state. \"desktop\": full-screen pixels as returned by get_desktop_state, translated to the target window. Passing scope:\"desktop\" together with pid/window_id means the same thing."})";
const char* const kWindowId =
    R"({"type":"integer","description":"Window id from list_windows. Required with x/y or element_index; optional with element_token (the token carries it)."})";

std::string fill(std::string text) {
  for (auto [name, value] : {std::pair{"@SESSION@", kSession}, std::pair{"@HANDLE@", kHandle},
                             std::pair{"@DELIVERY@", kDelivery}, std::pair{"@FRAME@", kFrame},
                             std::pair{"@WINDOW@", kWindowId}}) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
      text.replace(at, std::string(name).size(), value);
  }
  return text;
}

TEST(Walk17rDescriptors, KeyAndTypingToolsPublishTheirSchemasWhole) {
  struct Case {
    const core::ToolDescriptor& d;
    const char* name;
    std::string description;
    std::string schema;
  } cases[] = {
      {keyboard::hotkey_definition(), "hotkey",
       "Press a combination of keys simultaneously, e.g. [\"ctrl\",\"c\"] for Copy. Delivered to the target window "
       "without focus steal (real key events from a virtual master keyboard on X11); target does NOT need to be "
       "frontmost. Window-manager chords cannot reach the WM that way: alt+F4 on a window target closes that window "
       "through the WM (_NET_CLOSE_WINDOW, effect confirmed when it unmaps); super+*, alt+tab, ctrl+alt+* and other "
       "WM bindings are refused with code wm_chord_unavailable \u2014 use bring_to_front / list_windows / kill_app or "
       "delivery_mode:\"foreground\" instead.",
       fill(R"({"type":"object","required":["keys"],"properties":{"session":@SESSION@,)"
            R"("pid":{"type":"integer","description":"Target process ID. Omit with scope \"desktop\" to send the chord to the focused application."},)"
            R"("window_id":@WINDOW@,)"
            R"("keys":{"type":"array","items":{"type":"string"},"minItems":2,"description":"Modifier(s) + one non-modifier key, e.g. [\"ctrl\",\"c\"]."},)"
            R"("element_token":@HANDLE@,)"
            R"("x":{"type":"number","description":"Screenshot-pixel X \u2014 the element px action form: pixel-click there to focus, then send the combo (so e.g. Ctrl+V pastes into that field). Pass with y. Use for Chromium/Electron surfaces the background combo can't reach."},)"
            R"("y":{"type":"number","description":"Screenshot-pixel Y (see x)."},)"
            R"("scope":{"type":"string","enum":["window","desktop"],"default":"window","description":"Use \"desktop\" with no pid to send the chord to the focused application. Default \"window\"."},)"
            R"("delivery_mode":@DELIVERY@},"additionalProperties":false})")},
      {keyboard::press_key_definition(), "press_key", "Press a key via XSendEvent to a window. No focus steal.",
       fill(R"({"type":"object","required":["key"],"properties":{"session":@SESSION@,)"
            R"("pid":{"type":"integer","description":"Target process ID. Omit with scope \"desktop\" to send the key to the focused application."},)"
            R"("window_id":@WINDOW@,)"
            R"("key":{"type":"string","description":"Key name: enter/return, tab, escape, space, backspace, delete, insert, home, end, pageup, pagedown, up, down, left, right, f1-f12, or any single ASCII character."},)"
            R"("modifiers":{"type":"array","items":{"type":"string"},"description":"Modifier keys held while the key is pressed: ctrl, shift, alt, super."},)"
            R"("element_token":@HANDLE@,)"
            R"("x":{"type":"number","description":"Pixel X \u2014 the element px action form: pixel-click there to focus, then send the key. Use when the key must go to a Chromium/Electron surface the AX path can't focus. Pass with y, no element_token. Window-local pixels by default (same convention as click); for get_desktop_state pixels pass scope:\"desktop\" (or coordinate_frame:\"desktop\")."},)"
            R"("y":{"type":"number","description":"Pixel Y (see x)."},)"
            R"("scope":{"type":"string","enum":["window","desktop"],"default":"window","description":"Use \"desktop\" with no pid to send the key to the focused application. Default \"window\"."},)"
            R"("coordinate_frame":@FRAME@,"delivery_mode":@DELIVERY@},"additionalProperties":false})")},
      {keyboard::build_type_text_descriptor(), "type_text",
       "Type text to a window via XSendEvent (KeyPress/KeyRelease). No focus steal.",
       fill(R"({"type":"object","required":["text"],"properties":{"session":@SESSION@,)"
            R"("pid":{"type":"integer","description":"Target process ID. Omit with scope \"desktop\" to type into the focused application."},)"
            R"("window_id":{"type":"integer","description":"Window id from list_windows. Required with x/y; optional with element_token (the token carries it)."},)"
            R"("text":{"type":"string","description":"Text to type."},)"
            R"("delay_ms":{"type":"integer","minimum":0,"maximum":200,"description":"Milliseconds between characters. Default 0 sends batched key events (up to 16 per batch; Return and Tab stay real key presses). A positive value sends one key per character with this pause, for debounced search boxes and autocomplete."},)"
            R"("literal":{"type":"boolean","description":"Type text exactly as given; by default a trailing run of unbalanced agent-protocol closing tags is dropped."},)"
            R"("element_token":@HANDLE@,)"
            R"("x":{"type":"number","description":"Pixel X of the field to type into \u2014 the element px action form. Pass x,y (no element_token) and the tool pixel-clicks there to establish real renderer focus, then types. Use for Chromium/Electron inputs the AX path can't reach. Window-local pixels of the target window's own get_window_state screenshot by default (same convention as click); for get_desktop_state pixels pass scope:\"desktop\" (or coordinate_frame:\"desktop\") \u2014 a bare pid+x/y is otherwise misinterpreted as window-local and can focus the wrong widget."},)"
            R"("y":{"type":"number","description":"Pixel Y of the field (see x)."},)"
            R"("scope":{"type":"string","enum":["window","desktop"],"default":"window","description":"Use \"desktop\" with no pid to type into the focused application. Default \"window\"."},)"
            R"("coordinate_frame":@FRAME@,"delivery_mode":@DELIVERY@},"additionalProperties":false})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.name, c.name);
    EXPECT_EQ(c.d.description, c.description) << c.name;
    EXPECT_EQ(c.d.input_schema.get().dump(), Json::parse(c.schema).dump()) << c.name;
    EXPECT_TRUE(!c.d.read_only && c.d.destructive && !c.d.idempotent && c.d.open_world) << c.name;
  }
}

TEST(Walk17rDescriptors, InvokeMenuPublishesItsContractSchema) {
  auto tool = tools::make_invoke_menu_tool(tools::ToolContext{});
  const auto& d = tool->definition();
  EXPECT_EQ(d.name, "invoke_menu");
  EXPECT_EQ(d.description,
            "Resolve an exact application-menu path one live native level at a time and normally invoke its final "
            "item through accessibility APIs. Missing, ambiguous, structurally mismatched, and other disabled segments "
            "fail closed; this tool never falls back to pixels. On macOS, a disabled Save (\u2318S) in a background "
            "document window with a known document path is saved through the app\u2019s scripting interface using "
            "Apple Events instead, without activating the app. This requires per-app Automation consent and may show "
            "macOS\u2019s first-use consent prompt; denied permission refuses the save.");
  const Json& s = d.input_schema.get();
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], Json::parse(R"(["pid","window_id","path"])"));
  EXPECT_EQ(s["description"],
            "Exact, immediate-child application menu path to resolve and invoke through\nthe operating system's "
            "accessibility API. Path labels are matched after\ntrimming surrounding whitespace and otherwise remain "
            "case-sensitive. On\nmacOS, three periods in a label also match the ellipsis character that\nnative menu "
            "titles use (`Save As...` finds `Save As\u2026`).");
  const Json& p = s["properties"];
  std::vector<std::string> names;
  for (auto it = p.begin(); it != p.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"pid", "window_id", "path", "delivery_mode", "session"}));
  EXPECT_EQ(p["pid"], Json::parse(R"({"description":"Process ID of the application that owns the menu.","type":"integer","minimum":1})"));
  EXPECT_EQ(p["window_id"],
            Json::parse(R"({"description":"Window ID from list_windows whose menu is invoked.","type":"integer","minimum":1})"));
  EXPECT_EQ(p["path"]["type"], "array");
  EXPECT_EQ(p["path"]["minItems"], 1);
  EXPECT_EQ(p["path"]["maxItems"], 16);
  EXPECT_EQ(p["path"]["items"], Json::parse(R"({"type":"string","minLength":1,"maxLength":200})"));
  EXPECT_EQ(p["path"]["description"],
            "Menu labels from the top-level menu to the item, e.g. `[\"File\", \"Save As...\"]`\n(1 to 16 labels).");
  EXPECT_EQ(p["delivery_mode"]["enum"], Json::parse(R"(["background","foreground"])"));
  EXPECT_EQ(p["delivery_mode"]["description"],
            "`background` (default) never takes the user's keyboard or pointer and refuses with\n"
            "`background_unavailable` when the item can only be reached by opening a menu. `foreground`\nis the "
            "explicit escalation that may activate the window and open menus. Linux honors it;\nmacOS and Windows "
            "accept it and keep their existing menu behavior.");
  EXPECT_EQ(p["session"]["type"], "string");
  EXPECT_EQ(p["session"]["description"],
            "For multi-call work, prefer a short public session label and repeat it on every call that\naccepts it.");
}

}  // namespace
}  // namespace kiv::platform::test
