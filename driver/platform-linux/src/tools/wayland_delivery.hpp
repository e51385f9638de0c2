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
#include "atspi/native/hit_activation.hpp"
#include "element/element_focus.hpp"
#include "input/wayland_pointer.hpp"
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

// Keys: modifiers first, the key last; each chord in turn. With an element,
// the element is given the keyboard focus inside the compositor run (proven
// by its FOCUSED state) before any key goes out.
Task<ToolResult> wayland_key_road(std::string tool, std::uint32_t pid, std::uint64_t window,
                                  std::vector<std::vector<std::string>> chords, actions::RequestedMode mode,
                                  std::optional<element::FocusTarget> element = std::nullopt,
                                  std::optional<std::uint64_t> element_row = std::nullopt);

// The blocking half of the key road: one guarded compositor
// run for the window (the exact target focused and confirmed, the pre-input
// check passed, the person's focus given back), inside which the element, if
// any, takes the keyboard focus and then the input goes out. `backend` is
// the keyboard back end that delivered (255: none reported).
struct WaylandKeyDelivery {
  input::WaylandDelivery delivery;
  std::uint8_t backend = 255;
};
Result<WaylandKeyDelivery> wayland_element_keys(std::uint32_t pid, std::uint64_t window,
                                                const std::vector<std::vector<std::string>>& chords,
                                                const std::optional<element::FocusTarget>& element,
                                                std::optional<std::uint64_t> element_row = std::nullopt);

// " (via {name})" for a keyboard back end id, empty for none.
std::string via_backend_suffix(std::uint8_t backend);

// The background click's accessibility route on native Wayland: (x, y) in
// the window's pixels, placed on the desktop as the pointer roads place it,
// then the walked-tree activation of the element under it. Declined when
// the window cannot be placed. Blocking.
atspi::HitOutcome wayland_atspi_point_click(std::uint32_t pid, std::uint64_t window, double x, double y);
// The plain background click's accessibility try on the compositor input
// plug-in's lane: the same walked-tree activation, so only an element of the
// proven window's own tree, under the point placed in that window's frame,
// is acted on. The result when the try decided (dispatched, or sent with an
// unknown answer); none when nothing accessible took it and the lane is to
// deliver the click.
Task<std::optional<ToolResult>> plugin_lane_atspi_click(std::uint32_t pid, std::uint64_t window, double x, double y);
// `ticks` wheel steps at the window point (its middle without one), in the
// foreground only: "Scrolled {direction} {ticks} ticks (delivery_mode=foreground)."
Task<ToolResult> wayland_scroll_road(std::uint32_t pid, std::uint64_t window,
                                     std::optional<std::pair<std::int32_t, std::int32_t>> point, std::string direction,
                                     std::uint32_t ticks, actions::RequestedMode mode);

// A drag whose points the drag handler has already put in the window's own
// pixels. With the driver compositor's inject socket its lines carry the
// gesture in any mode; otherwise only foreground delivery goes, through the
// guarded compositor run.
struct WaylandDragCall {
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  std::pair<double, double> from, to;
  std::uint64_t duration_ms = 500, steps = 20;
  std::uint32_t button = 1;
  std::string button_name;  // as the caller wrote it
  actions::RequestedMode mode = actions::RequestedMode::unspecified;
};
Task<ToolResult> wayland_drag_road(WaylandDragCall call);

}  // namespace kiv::platform::tools
