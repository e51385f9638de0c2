// What a foreground action did to the person's focus, as observed by the
// restore step, and its two published forms: the JSON members merged into a
// tool's evidence and the sentences appended to its summary. The outcome
// words (restored, not_restored, window_closed, modal_dialog,
// same_app_dialog, grab_held) are part of the tools' output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"

namespace kiv::platform::focus {

struct AppWindow {
  std::string title;
  std::uint64_t window = 0;
  bool focused = false;
  bool operator==(const AppWindow&) const = default;
};

struct FocusOutcome {
  // The window that held the focus before no longer exists or is unmapped.
  std::optional<std::uint64_t> window_closed;
  // The focus is on a dialog transient for the prior focus window.
  std::optional<std::uint64_t> modal_for;
  // "focus 0x..->0x..", "active ..", "stacking_top .." in that order.
  std::vector<std::string> changes;
  std::optional<AppWindow> app_window;
  std::optional<std::uint32_t> grab_held_by;
  std::uint64_t elapsed_ms = 0;
  bool focus_changed = false;
  bool focus_restored = false;
  bool operator==(const FocusOutcome&) const = default;
};

// The classification word, first match wins.
std::string_view focus_outcome_word(const FocusOutcome& outcome);

// {"focus_changed", "focus_restored", "focus_outcome"?, "focus_changes"?,
//  "grab_held_by"?, "focus_window_closed"?, "focus_modal_for"?,
//  "app_window_opened"?}
Json focus_outcome_report(const FocusOutcome& outcome);

// Zero, one or two sentences, each starting with a space.
std::string describe_focus_changes(const FocusOutcome& outcome);

}  // namespace kiv::platform::focus
