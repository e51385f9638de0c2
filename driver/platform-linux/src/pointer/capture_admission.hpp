// Admitting a point given in the pixels of an earlier screenshot
// (`capture_id`): the target is proven to be the same window, its present
// native size is read, and the registry maps the point through the
// transform recorded with the capture. On X11 the native size of a window is
// its geometry (a window capture is taken at that size), so no new capture
// is taken to learn it; on native Wayland a window's image can differ from
// any geometry the compositor reports, so the window (or the desktop) is
// captured again and only the image's size is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::pointer {

struct CaptureAdmissionError {
  std::string code;     // capture_id_invalid, capture_not_found, ... capture_action_refused
  std::string message;  // "capture id is unknown", ...
};

struct CaptureTargetRef {
  bool desktop = false;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
};

// The native size of the live target. X11: the window's geometry (its
// client owner proven to be `pid`), or the screen. Native Wayland: the size
// of a fresh capture of the window (the (pid, window) pair proven to be the
// one a window listing saw) or of the desktop, through the session's
// capture routes. Blocking.
Expected<std::pair<std::uint32_t, std::uint32_t>, CaptureAdmissionError> live_native_size(const CaptureTargetRef& t);

// Blocking (it asks the X server, or captures on native Wayland). `retain` keeps the capture for a later
// call; otherwise a successful admission consumes it.
Expected<std::pair<double, double>, CaptureAdmissionError> admit_capture_point(core::CaptureRegistry& registry,
                                                                               const Json& args,
                                                                               std::string_view capture_id,
                                                                               const CaptureTargetRef& target,
                                                                               double x, double y, bool retain);

// "capture-bound click refused: {message}" with {"code", "effect":"refused"}.
core::ToolResult capture_refusal(const CaptureAdmissionError& error);

// True when the X11 window's client process (X-Resource) is `pid`.
bool x11_window_owned_by(std::uint64_t window, std::uint32_t pid);

}  // namespace kiv::platform::pointer
