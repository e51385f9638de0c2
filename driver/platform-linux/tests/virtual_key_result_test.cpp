// The result of keys sent through a virtual keyboard: the evidence members
// in their order, the summary word for word, and what confirms the keys (a
// closed focus holder or a window they opened, only when the server read
// every key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/key_delivery.hpp"
#include "keyboard/key_outcomes.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

constexpr const char* kAction = "Pressed key 'End'";
constexpr const char* kLead =
    "Pressed key 'End' as real key events through a virtual master keyboard (path=mpx_uinput, focus untouched) "
    "(delivery_mode=background); not verified \xE2\x80\x94 confirm with a screenshot.";
constexpr const char* kWarning =
    " Warning: the target lost the virtual keyboard's focus or the server did not confirm the last key; the keys may "
    "not have landed.";
constexpr const char* kHead =
    R"({"path":"mpx_uinput","virtual_focus_held":true,"core_focus_unchanged":true,"delivery_confirmed":true,)"
    R"("key_events":2,"skipped_characters":"")";
constexpr const char* kUnconfirmedHead =
    R"({"path":"mpx_uinput","virtual_focus_held":true,"core_focus_unchanged":true,"delivery_confirmed":false,)"
    R"("key_events":2,"skipped_characters":"")";

input::VirtualKeyReport base(bool confirmed = true, bool held = true) {
  input::VirtualKeyReport r;
  r.path = "mpx_uinput";
  r.key_events = 2;
  r.virtual_focus_held = held;
  r.core_focus_unchanged = true;
  r.delivery_confirmed = confirmed;
  return r;
}

// Facts of a focus holder (0x10) that closed after the key.
focus::FocusOutcome closed_holder() {
  focus::FocusOutcome o;
  o.window_closed = 16;
  o.changes = {"focus 0x10->0x20"};
  o.focus_changed = true;
  return o;
}

// Facts of a window of the application that the key opened and focused;
// its id is above what a narrower integer would hold in decimal as written.
focus::FocusOutcome opened_dialog() {
  focus::FocusOutcome o;
  o.app_window = focus::AppWindow{"Prefs", 4194311, true};
  o.changes = {"focus 0x10->0x400007"};
  o.focus_changed = true;
  return o;
}

input::VirtualKeyReport with_facts(input::VirtualKeyReport r, focus::FocusOutcome facts) {
  input::record_focus_facts(r, std::move(facts));
  return r;
}

x11::PopupWindow menu() { return {77, 1, 2, 3, 4, "Open", 9}; }

constexpr const char* kClosedMembers =
    R"("focus_changed":true,"focus_restored":false,"focus_outcome":"window_closed",)"
    R"("focus_changes":["focus 0x10->0x20"],"focus_window_closed":16,)"
    R"("evidence":[{"kind":"window_change","detail":"window 16, which held the focus, was closed by the action"}])";
constexpr const char* kClosedSentence =
    " The window that held the focus (16) was closed by this action (focus_outcome=window_closed); the focus moved "
    "to another window.";
constexpr const char* kOpenedMembers =
    R"("focus_changed":true,"focus_restored":false,"focus_outcome":"same_app_dialog",)"
    R"("focus_changes":["focus 0x10->0x400007"],)"
    R"("app_window_opened":{"window_id":4194311,"title":"Prefs","focused":true},)"
    R"("evidence":[{"kind":"window_change","detail":"the application opened and focused its own window 4194311 \"Prefs\""}])";
constexpr const char* kOpenedSentence =
    " The application opened its own window 4194311 \"Prefs\" and it now holds the focus "
    "(focus_outcome=same_app_dialog, left in place); pid-only type_text/press_key go to that window.";

TEST(VirtualKeyResult, EvidenceSummaryAndVerdictOfEachReport) {
  struct Case {
    const char* name;
    input::VirtualKeyReport report;
    std::string evidence;  // compact JSON, members in order
    std::string summary;
    contract::ActionEffect effect;
  };
  const std::string kUnverifiedTail =
      R"(,"verified":false,"delivery_mode":"background","effect":"unverifiable")";
  const std::string kSuspectedTail =
      R"(,"verified":false,"delivery_mode":"background","effect":"suspected_noop")";
  const std::string kConfirmedTail = R"(,"verified":true,"delivery_mode":"background","effect":"confirmed")";
  const std::string kRouteTail = R"(,"focus_restored":false})";

  input::VirtualKeyReport stuck = base();
  stuck.skipped_characters = {"\xC3\xA9", "\xE2\x82\xAC"};
  stuck.released_stuck_input = {"button3", "locked/latched modifiers (0x0/0x1)"};

  input::VirtualKeyReport kept_lost = with_facts(base(true, false), focus::FocusOutcome{});
  input::VirtualKeyReport closed_lost = with_facts(base(true, false), closed_holder());

  const Case cases[] = {
      {"no focus report, keys read, focus held: unverified, no warning", base(),
       std::string(kHead) + kUnverifiedTail + kRouteTail, kLead, contract::ActionEffect::unverifiable},
      {"no focus report, keys not read", base(false),
       std::string(kUnconfirmedHead) + kSuspectedTail + kRouteTail, std::string(kLead) + kWarning,
       contract::ActionEffect::suspected_noop},
      {"no focus report, focus lost", base(true, false),
       R"({"path":"mpx_uinput","virtual_focus_held":false,"core_focus_unchanged":true,"delivery_confirmed":true,)"
       R"("key_events":2,"skipped_characters":"")" +
           kSuspectedTail + kRouteTail,
       std::string(kLead) + kWarning, contract::ActionEffect::suspected_noop},
      {"the focus holder closed after keys the server read", with_facts(base(), closed_holder()),
       std::string(kHead) + "," + kClosedMembers + kConfirmedTail + "}",
       std::string(kLead) + " The window that held the focus closed after the key." + kClosedSentence,
       contract::ActionEffect::confirmed},
      {"the focus holder closed, even without the master's focus", closed_lost,
       R"({"path":"mpx_uinput","virtual_focus_held":false,"core_focus_unchanged":true,"delivery_confirmed":true,)"
       R"("key_events":2,"skipped_characters":"",)" +
           std::string(kClosedMembers) + kConfirmedTail + "}",
       std::string(kLead) + " The window that held the focus closed after the key." + kClosedSentence,
       contract::ActionEffect::confirmed},
      {"the focus holder closed, keys not read: counts for nothing", with_facts(base(false), closed_holder()),
       std::string(kUnconfirmedHead) + "," + kClosedMembers + kSuspectedTail + "}",
       std::string(kLead) + kWarning + kClosedSentence, contract::ActionEffect::suspected_noop},
      {"a window the keys opened", with_facts(base(), opened_dialog()),
       std::string(kHead) + "," + kOpenedMembers + kConfirmedTail +
           R"(,"window_opened":{"window_id":4194311,"title":"Prefs","focused":true}})",
       std::string(kLead) +
           " The key opened window 4194311 \"Prefs\"; call get_window_state(pid, window_id=4194311) to index it and "
           "act there." +
           kOpenedSentence,
       contract::ActionEffect::confirmed},
      {"a window the keys opened, keys not read: counts for nothing", with_facts(base(false), opened_dialog()),
       std::string(kUnconfirmedHead) + "," + kOpenedMembers + kSuspectedTail + "}",
       std::string(kLead) + kWarning + kOpenedSentence, contract::ActionEffect::suspected_noop},
      {"focus kept, keys read, focus held", with_facts(base(), focus::FocusOutcome{}),
       std::string(kHead) + R"(,"focus_changed":false,"focus_restored":false)" + kUnverifiedTail + "}", kLead,
       contract::ActionEffect::unverifiable},
      {"focus kept, the master keyboard lost the target", kept_lost,
       R"({"path":"mpx_uinput","virtual_focus_held":false,"core_focus_unchanged":true,"delivery_confirmed":true,)"
       R"("key_events":2,"skipped_characters":"","focus_changed":false,"focus_restored":false)" +
           kSuspectedTail + "}",
       std::string(kLead) + kWarning, contract::ActionEffect::suspected_noop},
      {"skipped characters and stuck input let go", stuck,
       R"({"path":"mpx_uinput","virtual_focus_held":true,"core_focus_unchanged":true,"delivery_confirmed":true,)"
       "\"key_events\":2,\"skipped_characters\":\"\xC3\xA9\xE2\x82\xAC\","
       R"j("released_stuck_input":["button3","locked/latched modifiers (0x0/0x1)"])j" +
           kUnverifiedTail + kRouteTail,
       std::string(kLead) +
           " Released stuck virtual input left by an earlier action before delivering: button3, locked/latched "
           "modifiers (0x0/0x1).",
       contract::ActionEffect::unverifiable},
  };
  for (const auto& c : cases) {
    keyboard::KeyDelivery delivery{keyboard::KeyDelivery::Kind::master_keyboard, {}, false, c.report};
    const auto r = keyboard::key_action_result(kAction, delivery);
    EXPECT_EQ(structured(r).dump(), c.evidence) << c.name;
    EXPECT_EQ(result_text(r), c.summary) << c.name;
    ASSERT_EQ(r.content.size(), 1u) << c.name;
    EXPECT_FALSE(r.error()) << c.name;
    ASSERT_TRUE(r.execution) << c.name;
    EXPECT_EQ(r.execution->effect, c.effect) << c.name;
    EXPECT_EQ(r.execution->delivery_mode, contract::ActionDeliveryMode::background) << c.name;
    // A confirmed effect names the window change that proves it.
    EXPECT_FALSE(core::action_result_violation(*r.execution)) << c.name;
    EXPECT_EQ(!r.execution->evidence.empty(), c.effect == contract::ActionEffect::confirmed) << c.name;
  }
}

// Keys sent on the core keyboard into the target's own grabbing popup say
// so, and say whether the person's focus and active window stayed; the
// popup is part of the evidence, after what was let go.
TEST(VirtualKeyResult, KeysIntoAGrabbingPopupNameItAndTheFocusCheck) {
  input::VirtualKeyReport r = base();
  r.path = "xtest_core_grab";
  r.key_events = 0;
  r.grab_popup = menu();
  r.released_stuck_input = {"button1"};
  EXPECT_EQ(keyboard::describe_virtual_key_delivery(r),
            "on the core keyboard, which the target's own popup window 77 \"Open\" (3x4 at 1,2) holds grabbed "
            "(path=xtest_core_grab; core focus and active window verified unchanged)");
  EXPECT_EQ(keyboard::virtual_key_evidence(r).dump(),
            R"({"path":"xtest_core_grab","virtual_focus_held":true,"core_focus_unchanged":true,)"
            R"("delivery_confirmed":true,"key_events":0,"skipped_characters":"","released_stuck_input":["button1"],)"
            R"("grab_popup":{"window_id":77,"bounds":{"x":1,"y":2,"width":3,"height":4},"title":"Open","pid":9}})");
  keyboard::KeyDelivery delivery{keyboard::KeyDelivery::Kind::master_keyboard, {}, false, r};
  EXPECT_EQ(result_text(keyboard::key_action_result("Pressed key 'Escape'", delivery)),
            "Pressed key 'Escape' as real key events on the core keyboard, which the target's own popup window 77 "
            "\"Open\" (3x4 at 1,2) holds grabbed (path=xtest_core_grab; core focus and active window verified "
            "unchanged) (delivery_mode=background); not verified \xE2\x80\x94 confirm with a screenshot. Released "
            "stuck virtual input left by an earlier action before delivering: button1.");

  r.core_focus_unchanged = false;
  r.grab_popup->title.clear();
  EXPECT_EQ(keyboard::describe_virtual_key_delivery(r),
            "on the core keyboard, which the target's own popup window 77 (3x4 at 1,2) holds grabbed "
            "(path=xtest_core_grab; core focus and active window verified CHANGED \xE2\x80\x94 check with a "
            "screenshot)");

  // Without a popup the master keyboard's words, whatever the focus check.
  r.grab_popup.reset();
  r.path = "mpx_xtest";
  EXPECT_EQ(keyboard::describe_virtual_key_delivery(r),
            "through a virtual master keyboard (path=mpx_xtest, focus untouched)");
}

// The focus facts a route reads after the keys set the focus report: a
// closed holder, else the focus kept; the window the application opened is
// the window the keys opened.
TEST(VirtualKeyResult, FocusFactsSetTheFocusReport) {
  const auto closed = with_facts(base(), closed_holder());
  EXPECT_EQ(closed.focus_report, input::KeyFocusReport::focus_window_closed);
  EXPECT_FALSE(closed.opened_window);
  const auto opened = with_facts(base(), opened_dialog());
  EXPECT_EQ(opened.focus_report, input::KeyFocusReport::focus_kept);
  ASSERT_TRUE(opened.opened_window);
  EXPECT_EQ(*opened.opened_window, (focus::AppWindow{"Prefs", 4194311, true}));
  EXPECT_EQ(opened.focus, opened_dialog());
  // A delivery on the master keyboard alone has no focus report and names
  // no window: its result carries no focus members.
  const auto plain = base();
  EXPECT_EQ(plain.focus_report, input::KeyFocusReport::none);
  const Json s = keyboard::virtual_key_evidence(plain);
  EXPECT_FALSE(s.contains("focus_changed"));
  EXPECT_FALSE(s.contains("evidence"));
  EXPECT_FALSE(s.contains("grab_popup"));
}

// With no report at all nothing confirms the keys.
TEST(VirtualKeyResult, NoReportIsSuspected) {
  keyboard::KeyDelivery delivery{keyboard::KeyDelivery::Kind::master_keyboard, {}, true, std::nullopt};
  const auto r = keyboard::key_action_result(kAction, delivery);
  const Json s = structured(r);
  EXPECT_EQ(s["path"], "key_events");
  EXPECT_EQ(s["effect"], "suspected_noop");
  EXPECT_EQ(s["focus_restored"], true);
  EXPECT_NE(result_text(r).find(kWarning), std::string::npos);
}

}  // namespace
}  // namespace kiv::platform::test
