// Before a real pointer press on an accessibility element: is its centre a
// point the press may use, and does the point belong to the element? And
// the refusals an agent reads when it does not. Nothing here sends input.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/sessions/cached_element.hpp"

namespace kiv::platform::pointer {

// The pointer may press at the element's centre, or why not.
struct PressBounds {
  bool usable = false;
  std::uint64_t window = 0;          // the window the centre was found in
  std::pair<double, double> centre;  // screen pixels, unrounded
  std::string reason;                // when unusable
  std::optional<std::uint64_t> activation_window;
};

// What the placement check starts from.
struct PressPlacement {
  std::optional<std::uint64_t> token_window;
  bool placed = false;
  std::uint64_t window = 0;
  std::pair<double, double> centre{0, 0};
};

// Blocking, X11: the window to activate (the token's, the placement's, the
// process's first), the element's SHOWING state, and whether the rounded
// centre lies in the placement window or on a window of the same process.
// Failed reads are never reported: a failed state read skips that check, a
// failed window lookup means no window.
PressBounds check_press_bounds(const PressPlacement& placement, const core::CachedElement& element,
                               std::uint32_t pid);

// The rule itself, with the reads done: `showing` none when unread,
// `window_rect` none when unreadable ((x, y, w, h) root-relative),
// `own_surface_at_centre` whether a window or popup of the process, and no
// other application's window, lies under the rounded centre.
PressBounds decide_press_bounds(const PressPlacement& placement, const std::string& role, std::optional<bool> showing,
                                std::optional<std::uint64_t> first_window_of_pid,
                                std::optional<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>>
                                    window_rect,
                                bool own_surface_at_centre, std::uint32_t pid);

// "push button \"OK\"" or "push button (unnamed)".
std::string owner_description(const std::string& role, const std::string& name);

// The point belongs to another element: refused, nothing sent.
core::ToolResult point_owned_refusal(std::uint64_t index, std::uint32_t pid, std::int32_t x, std::int32_t y,
                                     const std::string& owner);
// Unusable bounds and no window to activate.
core::ToolResult no_window_to_activate_refusal(std::uint64_t index, std::uint32_t pid, const std::string& reason);
// Unusable bounds and a click shape the accessibility action cannot carry.
core::ToolResult no_action_form_refusal(std::uint64_t index, std::uint32_t pid, const std::string& reason,
                                        std::uint8_t button, std::uint64_t count,
                                        const std::vector<std::string>& modifiers);
// Unusable bounds and the accessibility action failed.
core::ToolResult action_fallback_failed_refusal(std::uint64_t index, std::uint32_t pid, const std::string& reason,
                                                const std::string& error);

// The agent cursor's target box: the extents when the point lies within
// them (all four edges inclusive) and they are not empty.
struct TargetBox {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TargetBox&) const = default;
};
std::optional<TargetBox> point_in_bounds(const std::optional<core::ElementRect>& extents,
                                         std::pair<double, double> point);

}  // namespace kiv::platform::pointer
