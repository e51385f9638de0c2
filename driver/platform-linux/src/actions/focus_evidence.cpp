#include "actions/focus_evidence.hpp"

#include <nlohmann/json.hpp>

namespace kiv::platform::actions {

std::string_view focus_after_word(FocusAfter f) {
  switch (f) {
    case FocusAfter::target: return "target";
    case FocusAfter::same_pid: return "same_pid";
    case FocusAfter::elsewhere: return "elsewhere";
    case FocusAfter::unknown: return "unknown";
  }
  return "unknown";
}

Json evidence_item(std::string_view kind, std::string detail) {
  Json item = Json::object();
  item["kind"] = std::string(kind);
  item["detail"] = std::move(detail);
  return item;
}

void attach_evidence(Json& result, Json item) {
  auto it = result.find("evidence");
  if (it != result.end() && it->is_array()) {
    it->push_back(std::move(item));
    return;
  }
  Json list = Json::array();
  list.push_back(std::move(item));
  result["evidence"] = std::move(list);
}

std::optional<Json> focus_change_evidence(const focus::FocusOutcome& o) {
  auto titled = [](const focus::AppWindow& w) { return std::to_string(w.window) + " \"" + w.title + "\""; };
  if (o.window_closed) {
    std::string suffix = o.app_window ? "; the focus moved to " + titled(*o.app_window) : std::string();
    return evidence_item("window_change", "window " + std::to_string(*o.window_closed) +
                                              ", which held the focus, was closed by the action" + suffix);
  }
  if (!o.app_window) return std::nullopt;
  if (o.modal_for) {
    return evidence_item("window_change", "the action opened dialog " + titled(*o.app_window) + " over window " +
                                              std::to_string(*o.modal_for) +
                                              ", which held the focus; the dialog now holds it");
  }
  return evidence_item("window_change", std::string("the application ") +
                                            (o.app_window->focused ? "opened and focused" : "opened") +
                                            " its own window " + titled(*o.app_window));
}

void add_focus_outcome_evidence(Json& result, const ForegroundReport& r) {
  const std::string word(focus_after_word(r.focus_after));
  Json fg = Json::object();
  fg["activated"] = r.activated;
  fg["retried_activation"] = r.retried_activation;
  fg["confirm_ms"] = r.confirm_ms;
  fg["focus_after"] = word;
  if (r.window_change) fg["window_change"] = *r.window_change;
  if (r.menu_grab_pid) {
    fg["focus_outcome"] = "menu_open";
    fg["grab_held_by"] = *r.menu_grab_pid;
  }
  if (r.unattributed_grab) fg["keyboard_grab"] = "unattributed";
  result["foreground"] = std::move(fg);
  result["focus_after"] = word;

  if (r.unattributed_grab) {
    result["warning"] =
        "an active keyboard grab that could not be attributed to the target was observed before the keys were sent; "
        "they may have gone to the grab's owner instead. Verify with a screenshot.";
  } else if (r.window_change && (r.focus_after == FocusAfter::target || r.focus_after == FocusAfter::same_pid ||
                                 r.change_attributed)) {
    result["effect"] = "confirmed";
    result["verified"] = true;
    attach_evidence(result, evidence_item("window_change", "focus_after=" + word + "; " + *r.window_change));
    return;
  } else if (r.focus_after == FocusAfter::elsewhere) {
    result["effect"] = "suspected_noop";
    result["warning"] =
        "input focus left the target process before the post-check; the input may have reached another window. "
        "Verify with a screenshot.";
    return;
  }
  const std::string lead = r.unattributed_grab
                               ? "real input sent after a keyboard grab of unknown owner was observed, so its "
                                 "delivery to the activated window is unproven"
                               : "real input delivered to the activated window";
  std::string change;
  if (!r.window_change) change = "no window change observed";
  else if (r.change_attributed) change = *r.window_change + ", not attributed to this input";
  else change = *r.window_change + ", not attributed to the target process";
  attach_evidence(result, evidence_item("native_api_result", lead + " (focus_after=" + word + "); " + change));
}

std::string note_released_stuck_input(const ForegroundKeyReport& report) {
  std::string text = report.focus ? focus::describe_focus_changes(*report.focus) : std::string();
  if (!report.released_stuck.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < report.released_stuck.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += report.released_stuck[i];
    }
    text += " Released stuck virtual input left by an earlier action before delivering: " + joined + ".";
  }
  return text;
}

}  // namespace kiv::platform::actions
