// The pointer evidence record: what a pointer press is known to have done
// (route, points, popups, region change, focus outcome, windows of other
// applications), the evidence items behind it and the verdict. It starts
// "unverifiable" and is raised to "confirmed" only by an observed popup, a
// changed screen region or a reacting foreign window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "focus/focus_outcome.hpp"
#include "kiv/contract/json.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::actions {

struct NewWindow {
  std::uint64_t window_id = 0;
  std::string title;
};

struct ForeignWindowChange {
  std::string title_before;
  std::string title_after;
  std::vector<NewWindow> new_windows;
  std::uint64_t window_id = 0;
  std::uint32_t pid = 0;
};

struct RetargetedWindow {
  std::string title;
  std::uint64_t window_id = 0;
};

using Point = std::pair<std::int32_t, std::int32_t>;

struct MpxPointer {
  std::optional<double> region_diff_pct;
  std::optional<focus::FocusOutcome> focus;
  std::vector<x11::PopupWindow> popups;
  std::optional<RetargetedWindow> retargeted_to;
  std::optional<ForeignWindowChange> foreign_window;
  std::uint32_t popups_appeared = 0;
  std::optional<Point> window_point;
  Point screen_point{0, 0};
  bool focus_unchanged = false;
};

struct AtspiHit {
  std::string action, role, name, path;
  std::optional<std::string> selected;
  bool verified = false;
};

struct XSendEventPress {};
struct XTestForegroundPress {};
struct PlainPointerPress {};

using PointerEvidence = std::variant<MpxPointer, AtspiHit, XSendEventPress, XTestForegroundPress, PlainPointerPress>;

Json pointer_action_evidence(const PointerEvidence& evidence, std::string_view delivery_mode);

// {"window_id", "bounds": {"x", "y", "width", "height"}, "title", "pid"}
Json window_info_json(const x11::PopupWindow& popup);

std::string describe_foreign_window_change(const ForeignWindowChange& change);

}  // namespace kiv::platform::actions
