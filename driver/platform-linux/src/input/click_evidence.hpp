// What a background click is seen to have done: the pixels around the point
// before and after, the popups that appeared, a window of another process
// that lay under the point (its title and new windows), and whether the
// person's focus and active window stayed. Nothing here fails: what cannot
// be read is absent or empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::input {

// The root's pixels in a square of at most 240 x 240 around a screen point
// (ZPixmap, 4 bytes a pixel).
struct PointRegion {
  std::string pixels;
  std::uint32_t width = 0, height = 0;
};
std::optional<PointRegion> capture_point_region(const x11::XConnection& conn, std::int32_t x, std::int32_t y);

// The percentage of pixels that changed (a channel by more than 24), the
// 65 x 65 centre around the point left out (the pointer's own shape); none
// when the two cannot be compared.
std::optional<double> region_change_percent(const PointRegion& before, const PointRegion& after);

struct ForeignWindowAtPoint {
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  std::string title;
  std::vector<std::uint64_t> process_windows;
};
// The topmost viewable client window under the point when it belongs to a
// known process other than the target's.
std::optional<ForeignWindowAtPoint> foreign_window_at_point(std::optional<std::uint32_t> target_pid, std::int32_t x,
                                                            std::int32_t y);

struct ForeignFollowUp {
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  std::string title_before, title_now;
  std::vector<std::pair<std::uint64_t, std::string>> appeared;
};

struct ClickEvidence {
  std::optional<double> region_change;
  std::vector<x11::PopupWindow> appeared_popups;
  std::optional<ForeignFollowUp> foreign;
  bool focus_unchanged = false;
  std::int32_t x = 0, y = 0;
};

struct ClickBefore {
  std::optional<xcb_window_t> active;
  xcb_window_t focus = 0;
  std::optional<PointRegion> region;
  std::vector<x11::PopupWindow> popups;
  std::optional<ForeignWindowAtPoint> foreign;
};
// The foreign window is left to the caller: after the pointer target check
// passed, no client window of another process lies over the point.
ClickBefore observe_before_click(const x11::XConnection& conn, std::optional<std::uint32_t> target_pid,
                                 std::int32_t x, std::int32_t y);
// Waits 250 ms (to the action's deadline at most), then looks again.
ClickEvidence gather_click_evidence(const x11::XConnection& conn, const ClickBefore& before, std::int32_t x,
                                    std::int32_t y);

}  // namespace kiv::platform::input
