// The one outcome of input-layer errors that every acting tool returns:
// exact structured content (members in order) for each family of error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "drag/drag_tool_support.hpp"
#include "pointer/pointer_common.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

const char* const kTimeoutText =
    "foreground_timeout: desktop move_cursor did not complete within 12s; the X server or the target application "
    "may be wedged. Take a screenshot before retrying";

TEST(InputErrorOutcome, EachFamilyHasItsExactShape) {
  struct Case {
    const char* name;
    Error error;
    std::string text;        // the result's text
    const char* structured;  // exact JSON; null: no structured content
  };
  const Case cases[] = {
      {"time-out of a desktop step", Error(kTimeoutText), kTimeoutText,
       R"({"code":"foreground_timeout","detail":"foreground_timeout: desktop move_cursor did not complete within 12s; the X server or the target application may be wedged. Take a screenshot before retrying","effect":"none","suggestion":"Take a screenshot (get_desktop_state) to confirm the desktop is responsive, then retry once."})"},
      {"text that can't be typed",
       Error("foreground_unavailable: no Wayland keyboard route serves this desktop; nothing was typed"),
       "foreground_unavailable: no Wayland keyboard route serves this desktop; nothing was typed",
       R"({"code":"foreground_unavailable","detail":"foreground_unavailable: no Wayland keyboard route serves this desktop; nothing was typed","effect":"none","hint":"This text can't be typed right now, so nothing was sent. The detail says why.","suggestion":"Use set_value on the element, or clipboard_write and then hotkey ctrl+v."})"},
      {"a time-out of typing still takes the typing row",
       Error("foreground_timeout: type_text stopped; nothing was typed"),
       "foreground_timeout: type_text stopped; nothing was typed",
       R"({"code":"foreground_timeout","detail":"foreground_timeout: type_text stopped; nothing was typed","effect":"none","hint":"This text can't be typed right now, so nothing was sent. The detail says why.","suggestion":"Use set_value on the element, or clipboard_write and then hotkey ctrl+v."})"},
      {"desktop scope named before niri",
       Error("foreground_unavailable: niri window 5: tiled; act without pid and window_id"),
       "foreground_unavailable: niri window 5: tiled; act without pid and window_id",
       R"({"code":"foreground_unavailable","detail":"foreground_unavailable: niri window 5: tiled; act without pid and window_id","effect":"none","suggestion":"Drop pid and window_id to act at desktop scope on the latest get_desktop_state screenshot, or pass window-local coordinates from get_window_state."})"},
      {"niri placement", Error("foreground_unavailable: niri window 5: no position in the tiled layout"),
       "foreground_unavailable: niri window 5: no position in the tiled layout",
       R"({"code":"foreground_unavailable","detail":"foreground_unavailable: niri window 5: no position in the tiled layout","effect":"none","suggestion":"Take a new screenshot (get_desktop_state for desktop-scope points, get_window_state for a floating window) after the remedy the detail names, and retry with its coordinates."})"},
      {"any other foreground refusal", Error("foreground_unavailable: window 9 did not become active"),
       "foreground_unavailable: window 9 did not become active",
       R"({"code":"foreground_unavailable","detail":"foreground_unavailable: window 9 did not become active","effect":"none","suggestion":"Call bring_to_front on the window (or its modal dialog), confirm with get_window_state, then retry."})"},
      {"input that may have landed", Error("typing stopped after 2 of 5 characters", ErrorKind::input_may_have_landed),
       "typing stopped after 2 of 5 characters. Some input may have landed: read the target back before sending it "
       "again.",
       R"({"code":"input_may_have_landed","detail":"typing stopped after 2 of 5 characters","effect":"unknown","suggestion":"Read the target back (get_window_state or a screenshot) before sending the input again."})"},
      {"background pointer failure", Error("the press failed", ErrorKind::background_pointer_failed),
       "the press failed. Click by element_token (AT-SPI action) or retry with delivery_mode:\"foreground\".",
       R"({"code":"background_pointer_failed","effect":"none","path":"mpx_pointer","reason":"the press failed","hint":"Click by element_token (AT-SPI action) or retry with delivery_mode:\"foreground\"."})"},
      // Only a leading refusal word counts; other codes keep their text.
      {"word later in the text", Error("step ended: foreground_timeout"), "step ended: foreground_timeout", nullptr},
      {"background refusal text", Error("background_unavailable: no route"), "background_unavailable: no route",
       nullptr},
      {"screen lock", Error("screen_locked: the session screensaver reports itself active, so nothing was sent"),
       "screen_locked: the session screensaver reports itself active, so nothing was sent", nullptr},
      {"stale element", Error("object gone", ErrorKind::cached_element_gone), "object gone", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& out : {pointer::outcome_from_input_error(c.error), drag::input_error_result(c.error)}) {
      EXPECT_TRUE(out.error());
      EXPECT_EQ(out.execution, nullptr);
      ASSERT_EQ(out.content.size(), 1u);
      EXPECT_EQ(result_text(out), c.text);
      if (c.structured == nullptr) EXPECT_EQ(out.structured_json(), nullptr) << structured(out).dump();
      else EXPECT_EQ(structured(out).dump(), c.structured);
    }
  }
}

TEST(InputErrorOutcome, UinputIsTheFocusFreeBackendRefusalWithItsCause) {
  const Error error("Linux uinput device unavailable: /dev/uinput: Permission denied", ErrorKind::uinput_unavailable);
  auto out = pointer::outcome_from_input_error(error);
  // The reason-4 refusal with the uinput hint; the detail keeps its place and
  // the cause comes last.
  auto want = actions::with_uinput_keyboard_hint(
      actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend));
  Json s = structured(want);
  s["detail"] = error.message();
  s["cause"] = "uinput_unavailable";
  EXPECT_TRUE(out.error());
  EXPECT_EQ(structured(out).dump(), s.dump());
  EXPECT_EQ(structured(out).begin().key(), "detail");
  EXPECT_EQ(structured(out)["code"], "background_unavailable");
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[0].text, want.content[0].text);
  EXPECT_EQ(out.content[1].text, structured(out)["hint"]);
  EXPECT_EQ(structured(drag::input_error_result(error)).dump(), s.dump());
}

}  // namespace
}  // namespace kiv::platform::test
