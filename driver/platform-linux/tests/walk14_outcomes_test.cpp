// Outcome and evidence builders compared exactly (text, JSON with its member
// order): the route failures whose structured content is the projected
// ActionResult, reply shapes where members move (a hint replaced in place,
// a removed delivery taken over by the last member), the ActionResult
// writer's failures, the unknown-effect wrappers and the master-pointer
// route's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "actions/outcome_json.hpp"
#include "actions/pointer_evidence.hpp"
#include "actions/route_outcome.hpp"
#include "actions/unknown_effect.hpp"
#include "input/popup_grab.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "pointer/element_bounds.hpp"
#include "pointer/pointer_common.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using contract::ActionDeliveryMode;
using contract::ActionEffect;

std::string shape(const core::ToolResult& r) { return r.structured ? structured(r).dump() : "none"; }

std::vector<std::string> texts(const core::ToolResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.content) out.push_back(c.text);
  return out;
}

TEST(WalkRouteOutcome, FailuresWithExactShapes) {
  const std::string client_hint =
      "This app does not take background pointer or key input on Hyprland's agent seats. Use element_token "
      "(accessibility actions), the browser tools for a browser page, or delivery_mode:\\\"foreground\\\".";
  struct Case {
    const char* name;
    lane::LaneResult<Json> answer;
    bool foreground;
    std::string text;
    std::string json;
    ActionEffect effect;
    std::optional<ActionDeliveryMode> mode;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {"busy lane", kiv::unexpected(lane::lane_busy_error()), false,
       "background_unavailable (lane_busy): both isolated input lanes are in use; end an owning session first",
       R"({"ok":false,"code":"background_unavailable","detail":"both isolated input lanes are in use; end an owning session first","reason":"lane_busy","route":"synthetic_events","verified":false,"effect":"refused"})",
       ActionEffect::refused, std::nullopt, std::nullopt},
      {"cancelled in the foreground", kiv::unexpected(lane::action_cancelled_error()), true,
       "foreground_unavailable (cancelled): Hyprland input invocation cancelled",
       R"({"ok":false,"code":"foreground_unavailable","detail":"Hyprland input invocation cancelled","reason":"cancelled","route":"global_input","verified":false,"effect":"refused"})",
       ActionEffect::refused, std::nullopt, std::nullopt},
      {"dispatch unknown with two phases", kiv::unexpected(lane::dispatch_unknown_error("socket closed", 2)), false,
       "background_unavailable: socket closed; final input delivery is unknown",
       R"({"effect":"partial","route":"synthetic_events","delivery":{"mode":"unknown","delivered_count":2},"ok":false,"code":"background_unavailable","reason":"transport_or_protocol_error","detail":"socket closed; final input delivery is unknown"})",
       ActionEffect::partial, ActionDeliveryMode::unknown, 2u},
      {"any other error in the foreground", kiv::unexpected(lane::route_error("odd")), true,
       "foreground_unavailable: odd",
       R"({"effect":"unverifiable","route":"global_input","delivery":{"mode":"unknown"},"ok":false,"code":"foreground_unavailable","reason":"transport_or_protocol_error","detail":"odd"})",
       ActionEffect::unverifiable, ActionDeliveryMode::unknown, std::nullopt},
      {"foreground partial unknown keeps the acknowledged count",
       Json::parse(R"({"ok":false,"code":"foreground_partial_unknown","detail":"m","delivery":{"delivered_count":4}})"),
       true, "foreground_unavailable: m; final input delivery is unknown",
       R"({"effect":"partial","route":"global_input","delivery":{"mode":"unknown","delivered_count":4},"ok":false,"code":"foreground_unavailable","reason":"transport_or_protocol_error","detail":"m; final input delivery is unknown"})",
       ActionEffect::partial, ActionDeliveryMode::unknown, 4u},
      {"the client hint replaces the route's own in place",
       Json::parse(R"({"ok":false,"hint":"route hint","code":"client_x","detail":"d"})"), false,
       "background_unavailable (client_x): d",
       R"({"ok":false,"hint":")" + client_hint +
           R"(","code":"background_unavailable","detail":"d","reason":"client_x","route":"synthetic_events","verified":false,"effect":"refused"})",
       ActionEffect::refused, std::nullopt, std::nullopt},
      {"a count above 32 bits is no partial delivery",
       Json::parse(R"({"ok":false,"effect":"partial","delivery":{"delivered_count":4294967296},"code":"c"})"), false,
       "background_unavailable (c): input refused",
       R"({"ok":false,"effect":"refused","verified":false,"code":"background_unavailable","reason":"c","route":"synthetic_events"})",
       ActionEffect::refused, std::nullopt, std::nullopt},
      {"a fractional count is no partial delivery",
       Json::parse(R"({"ok":false,"code":"c","detail":"d","effect":"partial","delivery":{"delivered_count":2.0}})"),
       true, "foreground_unavailable (c): d",
       R"({"ok":false,"code":"foreground_unavailable","detail":"d","effect":"refused","verified":false,"reason":"c","route":"global_input"})",
       ActionEffect::refused, std::nullopt, std::nullopt},
      {"the highest 32-bit count is a partial delivery",
       Json::parse(R"({"ok":false,"effect":"partial","delivery":{"delivered_count":4294967295}})"), true,
       "foreground_unavailable (protocol_error): input refused",
       R"({"ok":false,"effect":"partial","delivery":{"delivered_count":4294967295},"reason":"protocol_error","code":"foreground_unavailable","route":"global_input","verified":false})",
       ActionEffect::partial, ActionDeliveryMode::foreground, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = actions::action_outcome_from_route_reply(c.answer, c.foreground);
    EXPECT_EQ(result_text(r), c.text);
    EXPECT_EQ(shape(r), c.json);
    EXPECT_TRUE(r.error());
    ASSERT_TRUE(r.execution);
    EXPECT_EQ(r.execution->effect, c.effect);
    EXPECT_EQ(r.execution->delivery_mode, c.mode);
    EXPECT_EQ(r.execution->delivered_count, c.count);
    EXPECT_EQ(r.execution->requested_delivery,
              c.foreground ? core::RequestedDelivery::foreground : core::RequestedDelivery::background);
    EXPECT_EQ(r.execution->path, c.foreground ? core::DeliveryPath::linux_hyprland_foreground_input
                                              : core::DeliveryPath::linux_hyprland_isolated_input);
    EXPECT_FALSE(r.execution->error || r.execution->escalation || r.execution->committed);
  }
}

TEST(WalkOutcomeJson, WritingFailsOnlyOnObjectTexts) {
  contract::ActionResult base;
  base.effect = ActionEffect::refused;
  base.route = contract::ActionRoute::synthetic_events;

  auto unparsable = base;
  unparsable.next_call = contract::ActionNextCall{"click", {"{\"x\":"}};
  auto failed = actions::action_result_to_json(unparsable);
  ASSERT_FALSE(failed);
  // The parser's own message, not a sentence of ours.
  EXPECT_EQ(failed.error().message().rfind("[json.exception.parse_error", 0), 0u) << failed.error().message();

  auto array_fast_path = base;
  array_fast_path.fast_path.text = "[1,2]";
  failed = actions::action_result_to_json(array_fast_path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "next_call arguments must be a JSON object");

  // Objects are written member by member in their own order.
  auto ordered = base;
  ordered.next_call = contract::ActionNextCall{"click", {R"({"z":1,"a":{"y":2,"b":3}})"}};
  ordered.fast_path.text = R"({"m":true,"b":null})";
  auto written = actions::action_result_to_json(ordered);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->dump(),
            R"({"effect":"refused","route":"synthetic_events","next_call":{"tool":"click","arguments":{"z":1,"a":{"y":2,"b":3}}},"fast_path":{"m":true,"b":null}})");
}

TEST(WalkUnknownEffect, WrappersExactly) {
  struct Case {
    const char* name;
    core::ToolResult result;
    std::string text;
    core::DeliveryPath transport;
    core::RequestedDelivery requested;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"click, whatever was asked", actions::click_activation_unknown_outcome(7, 4242),
       "click: AT-SPI activation outcome is unknown for element [7] (pid 4242); refresh state before another action.",
       core::DeliveryPath::linux_at_spi_action, core::RequestedDelivery::foreground, std::nullopt},
      {"text write, unspecified mode", actions::text_write_unknown_outcome(actions::RequestedMode::unspecified, "E"),
       "type_text: the AT-SPI text write was sent, but E; whether the text landed is unknown. Read the field back "
       "(get_window_state) before typing again.",
       core::DeliveryPath::linux_at_spi_value, core::RequestedDelivery::background, "E"},
      {"menu action, foreground", actions::menu_action_unknown_outcome(actions::RequestedMode::foreground, "no reply"),
       "invoke_menu: the final menu action was sent, but no reply; whether the command ran is unknown. Refresh state "
       "(get_window_state or a screenshot) before invoking it again.",
       core::DeliveryPath::linux_at_spi_action, core::RequestedDelivery::foreground, "no reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(c.result), std::vector<std::string>{c.text});
    EXPECT_EQ(shape(c.result), R"({"effect":"unverifiable","route":"accessibility","delivery":{"mode":"unknown"}})");
    EXPECT_TRUE(c.result.error());
    ASSERT_TRUE(c.result.execution);
    EXPECT_EQ(c.result.execution->path, c.transport);
    EXPECT_EQ(c.result.execution->requested_delivery, c.requested);
    EXPECT_EQ(c.result.execution->note, c.note);
    EXPECT_EQ(c.result.execution->delivery_mode, ActionDeliveryMode::unknown);
    EXPECT_FALSE(c.result.execution->delivered_count);
  }
}

TEST(WalkPointerFailure, MasterPointerRefusalsExactly) {
  const std::string outside_text =
      "window-local point (700, 12) of window 77 resolves to screen (800, 212), outside the window's bounds (x=100, "
      "y=200, 640x480); no input was sent";
  const std::string frame_hint =
      "Pass window-local coordinates from get_window_state's screenshot, or screen pixels with "
      "coordinate_frame:\"desktop\".";
  const std::string pointer_hint = "Click by element_token (AT-SPI action) or retry with delivery_mode:\"foreground\".";
  struct Case {
    const char* name;
    Error error;
    std::string text;
    std::string json;
  };
  x11::PopupWindow menu;
  menu.window = 77;
  menu.x = 5;
  menu.y = 6;
  menu.width = 120;
  menu.height = 40;
  menu.title = "Menu";
  menu.pid = 42;
  const std::string grab_text =
      "pid 42 has popup window 77 \"Menu\" (120x40 at 5,6) open, which holds a keyboard grab that drops keys from "
      "the virtual keyboard, and the core focus belongs to pid 9; no key was sent";
  const std::string grab_hint =
      "Keys for pid 42 cannot be delivered while its popup window 77 \"Menu\" (120x40 at 5,6) is open: the popup's "
      "keyboard grab drops keys from the virtual keyboard, and the core keyboard would go to the focused application "
      "instead. Dismiss the popup first (click outside it, or click an item in it with pid/window_id=77), or click "
      "the popup's item by element_token after get_window_state(pid=42, window_id=77); then retry.";
  const std::string bare_grab_hint =
      "Dismiss the popup first (click outside it, or click an item in it), or click the popup's item by "
      "element_token after get_window_state; then retry.";
  const Case cases[] = {
      {"popup keyboard grab names the popup, its window and the target's pid",
       input::popup_keyboard_grab_error(42, menu, 9), grab_text + ". " + grab_hint,
       R"({"code":"popup_keyboard_grab","effect":"refused","verified":false,"popup":{"window_id":77,"bounds":{"x":5,"y":6,"width":120,"height":40},"title":"Menu","pid":42},"focus_owner_pid":9,"hint":")" +
           [&] {
             std::string escaped = Json(grab_hint).dump();
             return escaped.substr(1, escaped.size() - 2);
           }() +
           R"("})"},
      {"popup keyboard grab without its facts keeps the plain hint",
       Error("pid 42 has a popup open", ErrorKind::popup_keyboard_grab), "pid 42 has a popup open. " + bare_grab_hint,
       R"({"code":"popup_keyboard_grab","effect":"refused","verified":false,"hint":")" + bare_grab_hint + R"("})"},
      {"point outside the window, bounds known",
       Error(outside_text, ErrorKind::point_outside_window)
           .with_facts(
               R"({"target_window":77,"screen_point":[800,212],"window_point":[700,12],"window_bounds":{"x":100,"y":200,"width":640,"height":480}})"),
       outside_text +
           ". x/y are window-local pixels of window 77 (0..640 x 0..480, its top-left is at screen (100, 200)). " +
           frame_hint,
       R"({"code":"point_outside_window","effect":"refused","path":"mpx_pointer","target_window":77,"screen_point":[800,212],"window_point":[700,12],"window_bounds":{"x":100,"y":200,"width":640,"height":480},"hint":"x/y are window-local pixels of window 77 (0..640 x 0..480, its top-left is at screen (100, 200)). Pass window-local coordinates from get_window_state's screenshot, or screen pixels with coordinate_frame:\"desktop\"."})"},
      {"point outside the window, bounds unknown",
       Error("the element's centre lies outside window 9", ErrorKind::point_outside_window),
       "the element's centre lies outside window 9. " + frame_hint,
       R"({"code":"point_outside_window","effect":"refused","path":"mpx_pointer","hint":"Pass window-local coordinates from get_window_state's screenshot, or screen pixels with coordinate_frame:\"desktop\"."})"},
      {"background pointer failure carries its reason, not the whole message",
       Error("background pointer delivery failed: the virtual master pointer route did not go through (no master) "
             "and this toolkit drops synthetic pointer events, so no click was delivered",
             ErrorKind::background_pointer_failed)
           .with_facts(R"({"reason":"no master"})"),
       "background pointer delivery failed: the virtual master pointer route did not go through (no master) and "
       "this toolkit drops synthetic pointer events, so no click was delivered. " +
           pointer_hint,
       R"({"code":"background_pointer_failed","effect":"none","path":"mpx_pointer","reason":"no master","hint":"Click by element_token (AT-SPI action) or retry with delivery_mode:\"foreground\"."})"},
      {"any other error keeps its text alone", Error("background_unavailable: lane closed"),
       "background_unavailable: lane closed", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pointer::outcome_from_input_error(c.error);
    EXPECT_EQ(texts(r), std::vector<std::string>{c.text});
    EXPECT_EQ(shape(r), c.json);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(r.execution, nullptr);
  }

  auto record = *pointer::check_element_window_point(3, {-4.4, 10}, 200, 100);
  auto unusable = pointer::element_bounds_unusable_result(record);
  EXPECT_EQ(texts(unusable),
            std::vector<std::string>{
                "element [3] resolves to window-local (-4, 10), outside its 200x100 window; the toolkit reported "
                "unusable AT-SPI extents, so no pointer input was sent. Re-snapshot with get_window_state and click by "
                "pixel (x/y) from the screenshot, or pick a child element that reports a frame."});
  EXPECT_EQ(shape(unusable),
            R"({"code":"element_bounds_unavailable","effect":"none","element_index":3,"hint":"Re-snapshot with get_window_state and click by pixel (x/y) from the screenshot, or pick a child element that reports a frame."})");
}

TEST(WalkPointerEvidence, RecordsExactly) {
  using actions::MpxPointer;
  x11::PopupWindow menu;
  menu.window = 0x600001;
  menu.x = 10;
  menu.y = 20;
  menu.width = 120;
  menu.height = 80;
  menu.title = "menu";
  menu.pid = 55;

  MpxPointer everything;
  everything.focus_unchanged = true;
  everything.screen_point = {300, 400};
  everything.window_point = {30, 40};
  everything.region_diff_pct = 0.4;
  everything.popups_appeared = 1;
  everything.popups = {menu};
  everything.foreign_window = actions::ForeignWindowChange{"a", "b", {{9, "w"}}, 8, 77};
  everything.retargeted_to = actions::RetargetedWindow{"own", 5};

  MpxPointer quiet;
  quiet.screen_point = {-1, 2};
  quiet.region_diff_pct = std::nan("");
  quiet.foreign_window = actions::ForeignWindowChange{"t", "t", {}, 8, 77};

  actions::AtspiHit selected{"select", "list item", "Row", "/org/a11y/1", std::string("Second"), true};

  struct Case {
    const char* name;
    actions::PointerEvidence evidence;
    std::string json;
  };
  const Case cases[] = {
      {"every observation, in the record's order", everything,
       R"({"verified":true,"effect":"confirmed","delivery_mode":"background","path":"mpx_pointer","focus_unchanged":true,"screen_point":[300,400],"window_point":[30,40],"region_diff_pct":0.4,"popups_appeared":1,"popup":{"window_id":6291457,"bounds":{"x":10,"y":20,"width":120,"height":80},"title":"menu","pid":55},"popups":[{"window_id":6291457,"bounds":{"x":10,"y":20,"width":120,"height":80},"title":"menu","pid":55}],"foreign_window":{"window_id":8,"pid":77,"title_before":"a","title_after":"b","new_windows":[{"window_id":9,"title":"w"}]},"retargeted_to":{"window_id":5,"title":"own"},"evidence":[{"kind":"window_change","detail":"popup window 6291457 \"menu\" (120x80 at 10,20) appeared after the mpx_pointer at (300, 400); get_window_state(pid, window_id=<popup window_id>) lists its items"},{"kind":"screenshot_comparison","detail":"0.40% of the screen region around (300, 400) changed"},{"kind":"window_change","detail":"The point was over window 8 of another application (pid 77); its title changed from \"a\" to \"b\" and it opened window 9 \"w\"."},{"kind":"window_change","detail":"the point was under the application's own window 5 \"own\"; the press went to it"}]})"},
      {"nothing that confirms", quiet,
       R"({"verified":false,"effect":"unverifiable","delivery_mode":"background","path":"mpx_pointer","focus_unchanged":false,"screen_point":[-1,2],"region_diff_pct":null,"popups_appeared":0,"foreign_window":{"window_id":8,"pid":77,"title_before":"t","title_after":"t","new_windows":[]}})"},
      {"a selection read back", selected,
       R"j({"verified":true,"effect":"confirmed","delivery_mode":"foreground","path":"x11_atspi","hit":{"role":"list item","name":"Row","action":"select","path":"/org/a11y/1"},"selected":"Second","evidence":[{"kind":"accessibility_readback","detail":"selected: list item \"Second\" (Selection.SelectChild on its container, read back as selected)"}]})j"},
      {"plain pointer", actions::PlainPointerPress{},
       R"({"verified":false,"effect":"unverifiable","delivery_mode":"foreground"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mode = std::holds_alternative<MpxPointer>(c.evidence) ? "background" : "foreground";
    EXPECT_EQ(actions::pointer_action_evidence(c.evidence, mode).dump(), c.json);
  }
}

}  // namespace
}  // namespace kiv::platform::test
