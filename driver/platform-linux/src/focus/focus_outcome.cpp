#include "focus/focus_outcome.hpp"

#include <nlohmann/json.hpp>


namespace kiv::platform::focus {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string window_and_title(const AppWindow& w) { return std::to_string(w.window) + " \"" + w.title + "\""; }

std::string moved_focus_sentence(const FocusOutcome& o) {
  const std::string changes = joined(o.changes, ", ");
  if (!o.grab_held_by || o.focus_restored) {
    return " The application moved the desktop focus (" + changes + "); " +
           (o.focus_restored ? "it was restored to the previous window (focus_outcome=restored)"
                             : "restoring it did not hold (focus_outcome=not_restored)") +
           ".";
  }
  return " The application moved the desktop focus (" + changes +
         ") and its open popup holds the keyboard grab, so it was left in place (focus_outcome=grab_held).";
}

}  // namespace

std::string_view focus_outcome_word(const FocusOutcome& o) {
  if (o.window_closed) return "window_closed";
  if (o.modal_for) return "modal_dialog";
  if (o.app_window && o.app_window->focused) return "same_app_dialog";
  if (o.focus_restored) return "restored";
  if (o.grab_held_by) return "grab_held";
  return "not_restored";
}

Json focus_outcome_report(const FocusOutcome& o) {
  Json out = Json::object();
  out["focus_changed"] = o.focus_changed;
  out["focus_restored"] = o.focus_restored;
  if (o.focus_changed) out["focus_outcome"] = std::string(focus_outcome_word(o));
  if (!o.changes.empty()) out["focus_changes"] = o.changes;
  if (o.grab_held_by) out["grab_held_by"] = *o.grab_held_by;
  if (o.window_closed) out["focus_window_closed"] = *o.window_closed;
  if (o.modal_for) out["focus_modal_for"] = *o.modal_for;
  if (o.app_window) {
    Json w = Json::object();
    w["window_id"] = o.app_window->window;
    w["title"] = o.app_window->title;
    w["focused"] = o.app_window->focused;
    out["app_window_opened"] = std::move(w);
  }
  return out;
}

std::string describe_focus_changes(const FocusOutcome& o) {
  std::string out;
  if (o.window_closed) {
    out = " The window that held the focus (" + std::to_string(*o.window_closed) +
          ") was closed by this action (focus_outcome=window_closed); the focus moved to " +
          (o.app_window ? window_and_title(*o.app_window) : std::string("another window")) + ".";
  } else if (o.app_window) {
    if (o.modal_for) {
      out = " The action opened dialog " + window_and_title(*o.app_window) +
            " over the window that held the focus (" + std::to_string(*o.modal_for) +
            "), and the dialog now holds the focus (focus_outcome=modal_dialog, left in place).";
    } else if (o.app_window->focused) {
      out = " The application opened its own window " + window_and_title(*o.app_window) +
            " and it now holds the focus (focus_outcome=same_app_dialog, left in place); pid-only "
            "type_text/press_key go to that window.";
    } else if (o.focus_changed) {
      out = moved_focus_sentence(o);
    } else {
      out = " The application opened its own window " + window_and_title(*o.app_window) + ".";
    }
  } else if (o.focus_changed) {
    out = moved_focus_sentence(o);
  }
  if (o.grab_held_by) {
    out += " A popup menu is open, so pid " + std::to_string(*o.grab_held_by) +
           " holds a keyboard grab until it closes.";
  }
  return out;
}

}  // namespace kiv::platform::focus
