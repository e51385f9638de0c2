// The focus steps that run before hotkey, press_key and type_text send keys
// to a target: each gives the target the keyboard focus and lets the tool go
// on (none), or hands back the result that ends the call (a refusal or an
// error) with nothing typed.
//
// - key_tool_focus_step: Hyprland with the driver's input plug-in; a point
//   is clicked through the click tool in the foreground, an element gets its
//   window activated by the plug-in and then the accessibility focus.
// - key_tool_element_focus: the driver's own compositor (its inject socket);
//   an element gets the accessibility focus, a point is turned into window
//   pixels and clicked through the compositor.
// - key_tool_focus_click: the one pixel focus click of all three tools (on
//   every other session too, and for a Chromium-family element before a
//   hotkey): runs the click tool with the focus-click arguments, then lets
//   the focus settle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "keyboard/chord_road.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::keyboard {

// The target as the key tools hand it over. `args` points at the key tool's
// own arguments, which outlive the awaited step.
struct KeyTarget {
  std::optional<PixelPoint> point;       // x, y in the frame the call named
  std::optional<ElementTarget> element;  // the live element
  std::shared_ptr<core::PlatformToolContext> context;
  const Json* args = nullptr;
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  // The key tool's own call: a focus click runs in it.
  core::CallContext call;
};

struct FocusClick {
  std::shared_ptr<core::PlatformToolContext> context;
  const Json* args = nullptr;  // the key tool's own arguments
  std::optional<std::uint64_t> window;
  double x = 0, y = 0;
  std::uint32_t pid = 0;
  bool foreground = false;
  bool from_zoom = false;
  // The key tool's own call: the click tool's body runs in it.
  core::CallContext call;
};

// The click tool's arguments for a focus click, in a fixed order: pid, x,
// y, delivery_mode, window_id, the caller's session and frame keys as
// given, from_zoom only when set.
Json focus_click_args(const FocusClick& click);

struct FocusClicked {
  // The click tool's result when it failed: the key tool's answer.
  std::optional<ToolResult> refused;
  // The window point the click tool reports it pressed (after mapping a
  // desktop or zoom point), when it reports one.
  std::optional<std::pair<std::int32_t, std::int32_t>> window_point;
};

// The one focus click of the key tools: the click tool's own call body runs
// in this call with focus_click_args (its routing, refusals, evidence and
// agent cursor); after a click that did not fail, 120 ms for the focus to
// settle.
Task<FocusClicked> key_tool_focus_click(FocusClick click);

// The clicked point the delivery step aims keys at: the window point the
// click reported, else the given point with each coordinate rounded half
// away from zero, clamped to 32 bits, NaN 0.
std::pair<std::int32_t, std::int32_t> clicked_point(const FocusClicked& clicked, const PixelPoint& given);

// The foreground focus step on Hyprland with the input plug-in.
Task<std::optional<ToolResult>> key_tool_focus_step(KeyTarget target);

// The focus step before the driver's own compositor sends keys or text.
Task<std::optional<ToolResult>> key_tool_element_focus(KeyTarget target);

}  // namespace kiv::platform::keyboard
