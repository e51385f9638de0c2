// The acting tools' native Wayland roads (a session with native Wayland
// input switched on): the click, scroll, drag, key and typing deliveries go
// through the guarded run's compositor branch (the exact target focused,
// confirmed and given back) or the driver's own compositor, and come back as
// tool results with their route word as evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/background_refusal.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {

struct WaylandPointerCall {
  std::string tool;  // "click", "right_click", "double_click"
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  double x = 0, y = 0;  // in the window's pixels
  std::uint32_t button = 1, count = 1;
  std::vector<std::string> modifiers;
  actions::RequestedMode mode = actions::RequestedMode::unspecified;
};
Task<ToolResult> wayland_pointer_click_road(WaylandPointerCall call);

// Keys: modifiers first, the key last; each chord in turn.
Task<ToolResult> wayland_key_road(std::string tool, std::uint32_t pid, std::uint64_t window,
                                  std::vector<std::vector<std::string>> chords, actions::RequestedMode mode);
Task<ToolResult> wayland_type_road(std::uint32_t pid, std::uint64_t window, std::string text,
                                   actions::RequestedMode mode);
Task<ToolResult> wayland_scroll_road(std::uint32_t pid, std::uint64_t window,
                                     std::optional<std::pair<std::int32_t, std::int32_t>> point, std::string direction,
                                     std::uint32_t amount, actions::RequestedMode mode);

// A drag between two points in the window's pixels (from_x/from_y/to_x/to_y,
// button, steps, duration_ms of the call's arguments, bounded as the X11
// drag bounds them).
Task<ToolResult> wayland_drag_road(Json args, std::uint32_t pid, std::uint64_t window, actions::RequestedMode mode);

}  // namespace kiv::platform::tools
