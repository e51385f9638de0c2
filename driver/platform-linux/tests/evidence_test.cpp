// Pointer and foreground-delivery evidence records: members, order, items
// and verdicts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/focus_evidence.hpp"
#include "actions/pointer_evidence.hpp"

namespace kiv::platform::actions {
namespace {

using focus::AppWindow;
using focus::FocusOutcome;

TEST(PointerEvidence, PlainForms) {
  EXPECT_EQ(pointer_action_evidence(XSendEventPress{}, "background").dump(),
            R"({"verified":false,"effect":"unverifiable","delivery_mode":"background","path":"x11_xsendevent"})");
  EXPECT_EQ(pointer_action_evidence(XTestForegroundPress{}, "foreground").dump(),
            R"({"verified":false,"effect":"unverifiable","delivery_mode":"foreground","path":"x11_xtest_fg"})");
  EXPECT_EQ(pointer_action_evidence(PlainPointerPress{}, "background").dump(),
            R"({"verified":false,"effect":"unverifiable","delivery_mode":"background"})");
}

TEST(PointerEvidence, RegionThresholdAndRounding) {
  struct Case {
    double pct;
    const char* written;
    bool confirmed;
  } cases[] = {{0.399, "0.4", false}, {0.4, "0.4", true}, {12.3456, "12.35", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    MpxPointer m;
    m.screen_point = {10, 20};
    m.region_diff_pct = c.pct;
    auto out = pointer_action_evidence(m, "background");
    EXPECT_EQ(out["region_diff_pct"].dump(), c.written);
    EXPECT_EQ(out["verified"], c.confirmed);
    EXPECT_EQ(out["effect"], c.confirmed ? "confirmed" : "unverifiable");
    EXPECT_EQ(out.contains("evidence"), c.confirmed);
  }
  MpxPointer m;
  m.screen_point = {10, 20};
  m.region_diff_pct = 12.3456;
  EXPECT_EQ(pointer_action_evidence(m, "background")["evidence"].dump(),
            R"([{"kind":"screenshot_comparison","detail":"12.35% of the screen region around (10, 20) changed"}])");
  m.region_diff_pct = std::numeric_limits<double>::quiet_NaN();
  auto nan = pointer_action_evidence(m, "background");
  EXPECT_TRUE(nan["region_diff_pct"].is_null());
  EXPECT_EQ(nan["effect"], "unverifiable");
}

TEST(PointerEvidence, FullMpxRecordOrder) {
  MpxPointer m;
  m.screen_point = {5, 6};
  m.window_point = std::pair{1, 2};
  m.popups_appeared = 3;
  m.popups = {{101, 0, 0, 10, 10, "", std::nullopt}, {102, 1, 2, 30, 40, "Menu", 77u}, {103, 3, 4, 5, 6, "Last", 77u}};
  FocusOutcome f;
  f.focus_changed = true;
  f.focus_restored = true;
  f.changes = {"focus 0x1->0x2"};
  m.focus = f;
  m.foreign_window = ForeignWindowChange{"a", "a", {}, 900, 12};
  m.retargeted_to = RetargetedWindow{"Own", 55};
  auto out = pointer_action_evidence(m, "background");
  EXPECT_EQ(
      out.dump(),
      R"({"verified":true,"effect":"confirmed","delivery_mode":"background","path":"mpx_pointer","focus_unchanged":false,"screen_point":[5,6],"window_point":[1,2],"popups_appeared":3,)"
      R"("popup":{"window_id":103,"bounds":{"x":3,"y":4,"width":5,"height":6},"title":"Last","pid":77},)"
      R"("popups":[{"window_id":101,"bounds":{"x":0,"y":0,"width":10,"height":10},"title":"","pid":null},{"window_id":102,"bounds":{"x":1,"y":2,"width":30,"height":40},"title":"Menu","pid":77},{"window_id":103,"bounds":{"x":3,"y":4,"width":5,"height":6},"title":"Last","pid":77}],)"
      R"("focus_changed":true,"focus_restored":true,"focus_outcome":"restored","focus_changes":["focus 0x1->0x2"],)"
      R"("foreign_window":{"window_id":900,"pid":12,"title_before":"a","title_after":"a","new_windows":[]},"retargeted_to":{"window_id":55,"title":"Own"},)"
      R"("evidence":[{"kind":"window_change","detail":"popup window 101 (10x10 at 0,0), popup window 102 \"Menu\" (30x40 at 1,2), popup window 103 \"Last\" (5x6 at 3,4) appeared after the mpx_pointer at (5, 6); get_window_state(pid, window_id=<popup window_id>) lists its items"},)"
      R"({"kind":"window_change","detail":"the point was under the application's own window 55 \"Own\"; the press went to it"}]})");
}

TEST(PointerEvidence, WhatConfirmsAndWhatDoesNot) {
  MpxPointer unseen_popups;
  unseen_popups.popups_appeared = 2;
  auto a = pointer_action_evidence(unseen_popups, "background");
  EXPECT_FALSE(a.contains("popup"));
  EXPECT_FALSE(a.contains("popups"));
  EXPECT_EQ(a["effect"], "confirmed");
  EXPECT_EQ(a["evidence"][0]["detail"].get<std::string>().rfind("a popup window appeared after the mpx_pointer at (0, 0)", 0), 0u);

  MpxPointer retarget;
  retarget.retargeted_to = RetargetedWindow{"Own", 55};
  auto b = pointer_action_evidence(retarget, "background");
  EXPECT_EQ(b["effect"], "unverifiable");
  EXPECT_EQ(b["evidence"].size(), 1u);

  MpxPointer focus_only;
  FocusOutcome f;
  f.window_closed = 9;
  focus_only.focus = f;
  auto c = pointer_action_evidence(focus_only, "background");
  EXPECT_EQ(c["effect"], "unverifiable");
  EXPECT_EQ(c["evidence"][0]["detail"], "window 9, which held the focus, was closed by the action");

  MpxPointer foreign;
  foreign.foreign_window = ForeignWindowChange{"old", "new", {{7, "A"}, {8, "B"}}, 900, 12};
  auto d = pointer_action_evidence(foreign, "background");
  EXPECT_EQ(d["effect"], "confirmed");
  EXPECT_EQ(d["evidence"][0]["detail"],
            "The point was over window 900 of another application (pid 12); its title changed from \"old\" to "
            "\"new\" and it opened window 7 \"A\", window 8 \"B\".");
  EXPECT_EQ(describe_foreign_window_change(ForeignWindowChange{"t", "t", {}, 1, 2}),
            "The point was over window 1 of another application (pid 2); it did not visibly react (title "
            "unchanged, no new window).");
}

TEST(PointerEvidence, AtspiHit) {
  AtspiHit hit{"click", "push button", "OK", "/org/a11y/atspi/accessible/5", std::nullopt, true};
  EXPECT_EQ(pointer_action_evidence(hit, "background").dump(),
            R"({"verified":true,"effect":"confirmed","delivery_mode":"background","path":"x11_atspi","hit":{"role":"push button","name":"OK","action":"click","path":"/org/a11y/atspi/accessible/5"},"evidence":[{"kind":"accessibility_readback","detail":"hit: push button \"OK\" action=click path=/org/a11y/atspi/accessible/5"}]})");
  AtspiHit selection{"click", "list item", "Row", "/p", std::string("Row 3"), false};
  auto out = pointer_action_evidence(selection, "background");
  EXPECT_EQ(out["effect"], "unverifiable");
  EXPECT_EQ(out["selected"], "Row 3");
  EXPECT_EQ(out["evidence"].dump(),
            R"j([{"kind":"native_api_result","detail":"selected: list item \"Row 3\" (Selection.SelectChild on its container, selection not read back)"}])j");
}

TEST(AttachEvidence, AppendsOrReplacesInPlace) {
  Json r = Json::parse(R"({"a":1,"evidence":"x","b":2})");
  attach_evidence(r, evidence_item("window_change", "d"));
  EXPECT_EQ(r.dump(), R"({"a":1,"evidence":[{"kind":"window_change","detail":"d"}],"b":2})");
  attach_evidence(r, evidence_item("native_api_result", "e"));
  EXPECT_EQ(r["evidence"].size(), 2u);
  Json empty = Json::object();
  attach_evidence(empty, evidence_item("k", "d"));
  EXPECT_EQ(empty.dump(), R"({"evidence":[{"kind":"k","detail":"d"}]})");
}

TEST(FocusChangeEvidence, Rules) {
  FocusOutcome closed;
  closed.window_closed = 9;
  closed.app_window = AppWindow{"Next", 10, true};
  EXPECT_EQ((*focus_change_evidence(closed))["detail"],
            "window 9, which held the focus, was closed by the action; the focus moved to 10 \"Next\"");
  FocusOutcome modal_only;
  modal_only.modal_for = 3;
  EXPECT_FALSE(focus_change_evidence(modal_only));
  FocusOutcome opened;
  opened.app_window = AppWindow{"Side", 11, false};
  EXPECT_EQ((*focus_change_evidence(opened))["detail"], "the application opened its own window 11 \"Side\"");
  opened.app_window->focused = true;
  EXPECT_EQ((*focus_change_evidence(opened))["detail"], "the application opened and focused its own window 11 \"Side\"");
  opened.modal_for = 4;
  EXPECT_EQ((*focus_change_evidence(opened))["detail"],
            "the action opened dialog 11 \"Side\" over window 4, which held the focus; the dialog now holds it");
}

TEST(ForegroundEvidence, Verdicts) {
  ForegroundReport same_pid;
  same_pid.activated = true;
  same_pid.confirm_ms = 12;
  same_pid.focus_after = FocusAfter::same_pid;
  same_pid.window_change = "dialog 5 opened";
  Json a = Json::parse(R"({"effect":"unverifiable","verified":false,"evidence":[{"kind":"k","detail":"1"},{"kind":"k","detail":"2"}]})");
  add_focus_outcome_evidence(a, same_pid);
  EXPECT_EQ(a.dump(),
            R"({"effect":"confirmed","verified":true,"evidence":[{"kind":"k","detail":"1"},{"kind":"k","detail":"2"},{"kind":"window_change","detail":"focus_after=same_pid; dialog 5 opened"}],)"
            R"("foreground":{"activated":true,"retried_activation":false,"confirm_ms":12,"focus_after":"same_pid","window_change":"dialog 5 opened"},"focus_after":"same_pid"})");

  ForegroundReport unknown = same_pid;
  unknown.focus_after = FocusAfter::unknown;
  Json b = Json::object();
  add_focus_outcome_evidence(b, unknown);
  EXPECT_FALSE(b.contains("effect"));
  EXPECT_EQ(b["evidence"][0]["detail"],
            "real input delivered to the activated window (focus_after=unknown); dialog 5 opened, not attributed to "
            "the target process");

  ForegroundReport elsewhere;
  elsewhere.focus_after = FocusAfter::elsewhere;
  Json c = Json::object();
  add_focus_outcome_evidence(c, elsewhere);
  EXPECT_EQ(c["effect"], "suspected_noop");
  EXPECT_FALSE(c.contains("evidence"));
  EXPECT_EQ(c["warning"].get<std::string>().rfind("input focus left the target process", 0), 0u);

  ForegroundReport grab = same_pid;
  grab.focus_after = FocusAfter::target;
  grab.change_attributed = true;
  grab.unattributed_grab = true;
  grab.menu_grab_pid = 99;
  Json d = Json::object();
  add_focus_outcome_evidence(d, grab);
  EXPECT_FALSE(d.contains("effect"));
  EXPECT_EQ(d["foreground"].dump(),
            R"({"activated":true,"retried_activation":false,"confirm_ms":12,"focus_after":"target","window_change":"dialog 5 opened","focus_outcome":"menu_open","grab_held_by":99,"keyboard_grab":"unattributed"})");
  EXPECT_EQ(d["evidence"][0]["kind"], "native_api_result");
  EXPECT_EQ(d["evidence"][0]["detail"],
            "real input sent after a keyboard grab of unknown owner was observed, so its delivery to the activated "
            "window is unproven (focus_after=target); dialog 5 opened, not attributed to this input");
}

TEST(ForegroundEvidence, ReleasedStuckInput) {
  EXPECT_EQ(note_released_stuck_input({}), "");
  ForegroundKeyReport r;
  r.released_stuck = {"Control_L", "button 1"};
  EXPECT_EQ(note_released_stuck_input(r),
            " Released stuck virtual input left by an earlier action before delivering: Control_L, button 1.");
}

}  // namespace
}  // namespace kiv::platform::actions
