// Evidence of foreground delivery: what happened to the focus, and whether
// input sent into the activated window can be said to have landed. Shared by
// the keyboard and pointer result builders and the pointer evidence record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "focus/focus_outcome.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::platform::actions {

enum class FocusAfter { target, same_pid, elsewhere, unknown };
std::string_view focus_after_word(FocusAfter f);

// The focus guard's report of one foreground delivery.
struct ForegroundReport {
  std::optional<std::string> window_change;
  std::optional<std::uint32_t> menu_grab_pid;
  std::uint64_t confirm_ms = 0;
  bool activated = false;
  bool retried_activation = false;
  bool change_attributed = false;
  // A keyboard grab whose owner is not the target was seen before sending.
  bool unattributed_grab = false;
  FocusAfter focus_after = FocusAfter::unknown;
};

struct ForegroundKeyReport {
  std::optional<focus::FocusOutcome> focus;
  std::vector<std::string> released_stuck;
};

// At most one window_change item explaining the focus change.
std::optional<Json> focus_change_evidence(const focus::FocusOutcome& outcome);

// Adds "foreground", "focus_after", the verdict, a warning where the delivery
// is doubtful and one evidence item to `result` (an object).
void add_focus_outcome_evidence(Json& result, const ForegroundReport& report);

// The summary sentences of a foreground key action (may be empty).
std::string note_released_stuck_input(const ForegroundKeyReport& report);

// Appends `item` to result["evidence"], creating the array (or replacing a
// non-array value in place).
void attach_evidence(Json& result, Json item);

Json evidence_item(std::string_view kind, std::string detail);

}  // namespace kiv::platform::actions
