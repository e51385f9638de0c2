// The focus outcome's classification, JSON members (order included) and
// sentences.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "focus/focus_outcome.hpp"

namespace kiv::platform::focus {
namespace {

struct Case {
  const char* name;
  FocusOutcome outcome;
  const char* json;
  const char* text;
};

FocusOutcome changed(bool restored) {
  FocusOutcome o;
  o.focus_changed = true;
  o.focus_restored = restored;
  o.changes = {"focus 0x10->0x20", "active 0x10->0x20"};
  return o;
}

TEST(FocusOutcome, ReportAndSentences) {
  FocusOutcome closed_no_app;
  closed_no_app.window_closed = 16;
  closed_no_app.focus_changed = true;
  closed_no_app.changes = {"focus 0x10->0x20"};

  FocusOutcome modal = changed(true);
  modal.modal_for = 16;
  modal.app_window = AppWindow{"Save?", 32, true};

  FocusOutcome same_app = changed(true);
  same_app.app_window = AppWindow{"Prefs", 48, true};

  FocusOutcome grab_restored = changed(true);
  grab_restored.grab_held_by = 4242;

  FocusOutcome grab_held = changed(false);
  grab_held.grab_held_by = 4242;

  FocusOutcome quiet_app;
  quiet_app.app_window = AppWindow{"Side", 64, false};

  const Case cases[] = {
      {"nothing", FocusOutcome{}, R"({"focus_changed":false,"focus_restored":false})", ""},
      {"closed without app window", closed_no_app,
       R"({"focus_changed":true,"focus_restored":false,"focus_outcome":"window_closed","focus_changes":["focus 0x10->0x20"],"focus_window_closed":16})",
       " The window that held the focus (16) was closed by this action (focus_outcome=window_closed); the focus "
       "moved to another window."},
      {"modal wins over restored", modal,
       R"({"focus_changed":true,"focus_restored":true,"focus_outcome":"modal_dialog","focus_changes":["focus 0x10->0x20","active 0x10->0x20"],"focus_modal_for":16,"app_window_opened":{"window_id":32,"title":"Save?","focused":true}})",
       " The action opened dialog 32 \"Save?\" over the window that held the focus (16), and the dialog now holds "
       "the focus (focus_outcome=modal_dialog, left in place)."},
      {"same app before restored", same_app,
       R"({"focus_changed":true,"focus_restored":true,"focus_outcome":"same_app_dialog","focus_changes":["focus 0x10->0x20","active 0x10->0x20"],"app_window_opened":{"window_id":48,"title":"Prefs","focused":true}})",
       " The application opened its own window 48 \"Prefs\" and it now holds the focus (focus_outcome=same_app_dialog, "
       "left in place); pid-only type_text/press_key go to that window."},
      {"grab with restore", grab_restored,
       R"({"focus_changed":true,"focus_restored":true,"focus_outcome":"restored","focus_changes":["focus 0x10->0x20","active 0x10->0x20"],"grab_held_by":4242})",
       " The application moved the desktop focus (focus 0x10->0x20, active 0x10->0x20); it was restored to the "
       "previous window (focus_outcome=restored). A popup menu is open, so pid 4242 holds a keyboard grab until it "
       "closes."},
      {"grab held", grab_held,
       R"({"focus_changed":true,"focus_restored":false,"focus_outcome":"grab_held","focus_changes":["focus 0x10->0x20","active 0x10->0x20"],"grab_held_by":4242})",
       " The application moved the desktop focus (focus 0x10->0x20, active 0x10->0x20) and its open popup holds the "
       "keyboard grab, so it was left in place (focus_outcome=grab_held). A popup menu is open, so pid 4242 holds a "
       "keyboard grab until it closes."},
      {"not restored", changed(false),
       R"({"focus_changed":true,"focus_restored":false,"focus_outcome":"not_restored","focus_changes":["focus 0x10->0x20","active 0x10->0x20"]})",
       " The application moved the desktop focus (focus 0x10->0x20, active 0x10->0x20); restoring it did not hold "
       "(focus_outcome=not_restored)."},
      {"app window without focus change", quiet_app,
       R"({"focus_changed":false,"focus_restored":false,"app_window_opened":{"window_id":64,"title":"Side","focused":false}})",
       " The application opened its own window 64 \"Side\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(focus_outcome_report(c.outcome).dump(), c.json);
    EXPECT_EQ(describe_focus_changes(c.outcome), c.text);
  }
}

}  // namespace
}  // namespace kiv::platform::focus
