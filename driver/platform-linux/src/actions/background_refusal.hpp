// The refusals returned when an action cannot reach its target without
// taking the person's focus, and the checks that decide some of them. Every
// builder returns an error result with structured content and no execution
// record; the agent is told why and how to retry (delivery_mode foreground).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::actions {

// The delivery mode a call asked for.
enum class RequestedMode { unspecified, background, foreground };

// Why background delivery is unavailable; the numbers are the published ones.
enum class BackgroundReason : int {
  menu_takes_input = 1,
  chromium = 2,
  synthetic_pointer_ignored = 3,
  no_focus_free_backend = 4,
  webkitgtk = 5,
  qt_shortcut = 6,
};

std::string_view background_reason_text(BackgroundReason reason);

// The isolated-lane refusal: "background_unavailable: {detail}".
core::ToolResult route_refusal_outcome(std::string_view detail);

core::ToolResult background_unavailable_outcome(BackgroundReason reason);

// Appends the uinput keyboard remedy as a text item and as member "hint".
core::ToolResult with_uinput_keyboard_hint(core::ToolResult result);

// The refusal when the accessibility bus is missing; `quiet` leaves out the
// note on how to start it.
core::ToolResult atspi_unavailable_outcome(bool quiet);

// True when /dev/uinput opens for reading and writing.
bool uinput_device_writable();

// Whether the session runs under the driver's own compositor: its inject
// socket is named in the environment (a non-empty UTF-8 path).
bool inject_socket_configured();

// Reason 2 for a Chromium or Electron target asked for background input,
// unless foreground was asked, the driver compositor's inject socket is
// configured or the uinput route is usable (`input::uinput_route_usable`).
std::optional<core::ToolResult> chromium_background_refusal(std::uint32_t pid, RequestedMode mode);

// Reason 5 for a WebKitGTK target (a WebKitWebProcess or
// WebKitNetworkProcess among the process and its descendants) asked for
// background pointer input, unless foreground was asked, the driver
// compositor's inject socket is configured or the session's own background
// pointer can reach the X server.
std::optional<core::ToolResult> webkitgtk_pointer_refusal(std::uint32_t pid, RequestedMode mode);

// Reason 4 on a native Wayland session for a mode other than foreground,
// unless background delivery is needed and the driver compositor's inject
// socket is configured (that compositor delivers without the focus). None
// off native Wayland.
std::optional<core::ToolResult> background_delivery_refusal(RequestedMode mode, bool needs_background);

// Foreground was asked on a native-Wayland Hyprland session.
bool native_hyprland_session(RequestedMode mode);

}  // namespace kiv::platform::actions
