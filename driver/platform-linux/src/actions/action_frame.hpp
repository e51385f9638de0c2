// The desktop action frame (the one coordinate frame of desktop-scoped
// actions and desktop captures) and the point of an action target inside its
// window, with the refusals of window-scoped actions that cannot be proven.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atspi/native/connection.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/platform/error.hpp"
#include "walk/hyprland_layout.hpp"

namespace kiv::platform::actions {

struct FrameSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The suffix display errors append when no display is named at all.
std::string no_display_hint();

// The default screen of $DISPLAY.
Result<FrameSize> x11_root_screen_size();
// The size of the frame given the size that applies when the session gives
// no better one (the screenshot's pixel size).
Result<FrameSize> desktop_action_frame(std::uint32_t width, std::uint32_t height);
// The rule of an empty frame (exposed for tests).
Result<FrameSize> nonempty_frame(std::uint32_t width, std::uint32_t height);

// Where the frame's (0, 0) lies in the compositor's global coordinates: the
// top-left corner of the union of the outputs (a desktop capture starts
// there). (0, 0) off native Wayland and where no layout is announced.
struct FrameOrigin {
  std::int32_t x = 0, y = 0;
  bool operator==(const FrameOrigin&) const = default;
};
Result<FrameOrigin> desktop_frame_origin();
// A desktop-frame point as the screen point input is sent to: the origin
// added, saturating at the signed 32-bit limits. Every desktop-scoped action
// converts its points here.
std::pair<std::int32_t, std::int32_t> desktop_point_to_screen(FrameOrigin origin, std::int32_t x, std::int32_t y);
// Both at once, for callers already on a blocking thread.
Result<std::pair<std::int32_t, std::int32_t>> desktop_point_on_screen(std::int32_t x, std::int32_t y);

// A desktop-frame point in a window's own pixels on native Wayland (neither
// niri with native input nor Hyprland, which have their own rules): the
// frame origin added, then the window's content origin subtracted, the same
// origin the pointer routes add back (sway's content rectangle, else the
// compositor's window listing). A window the compositor does not list is
// refused.
Result<std::pair<double, double>> wayland_desktop_point_in_window(std::uint64_t window, double x, double y);

struct LayoutOutput {
  std::string name;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct DesktopLayout {
  std::vector<LayoutOutput> outputs;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
};
Result<DesktopLayout> hyprland_current_layout();
bool output_lists_equal(const std::vector<LayoutOutput>& a, const std::vector<LayoutOutput>& b);
// A NaN scale is never equal.
bool desktop_layouts_equal(const DesktopLayout& a, const DesktopLayout& b);

struct CapturedOutput {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
// Outputs with both sides non-zero move by -origin, saturating.
void shift_outputs_by_origin(std::int32_t origin_x, std::int32_t origin_y, std::vector<CapturedOutput>& outputs);
// (desktop / encoded) per axis, or why the capture cannot be scaled.
Result<std::pair<double, double>> encoded_frame_scale(std::uint32_t encoded_width, std::uint32_t encoded_height,
                                                      double desktop_width, double desktop_height);

// What the calling tool knows about its target.
struct TargetDescription {
  std::optional<core::ElementRect> cached_bounds;
  std::optional<atspi::AtspiObjectRef> element;
  bool in_web_document = false;
  bool allow_window_fallback = false;
};
Result<core::ElementRect> resolve_target_bounds(std::uint32_t pid, std::optional<std::uint64_t> window,
                                                const TargetDescription& target);

struct WindowLocalPoint {
  std::uint64_t window = 0;
  double x = 0, y = 0;
};
Result<WindowLocalPoint> element_point_in_window(std::uint32_t pid, const TargetDescription& target,
                                                 std::optional<std::uint64_t> window);
// The centre of bounds as 64-bit floats.
std::pair<double, double> bounds_centre(const core::ElementRect& bounds);

// The window's frame after proving that `pid` owns it.
Result<core::ElementRect> exact_window_frame(std::uint32_t pid, std::uint64_t window);
// The frame of the process's first listed window.
Result<core::ElementRect> process_window_frame(std::uint32_t pid);

Error niri_frame_mapping_refusal(std::uint64_t window);
core::ToolResult window_scope_unproven_refusal(std::string_view tool, std::uint64_t window, std::string_view detail);
Error join_error_result(std::string_view failure);

}  // namespace kiv::platform::actions
