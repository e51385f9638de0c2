// Capture of one exact window, by route, and the walk over the session's
// route lists.
//
// Each route answers that it does not apply, with the window's pixels, or
// with a failure; the first answer other than "does not apply" decides, and
// a route that has claimed a window never falls back to a cheaper one.
// Pixels stay RGBA until the caller encodes them once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::capture {

enum class WindowCaptureRoute : std::uint8_t {
  KWinExact = 0,
  HyprlandExport = 1,
  NiriWindow = 2,
  CompositorInject = 3,
  GnomeHelper = 4,
  ExtToplevel = 5,
  SwayCrop = 6,
  X11Chain = 7,
};

enum class DisplayCaptureRoute : std::uint8_t {
  NiriOutput = 0,
  HyprlandDesktop = 1,
  GnomeHelperDesktop = 2,
  KWinWorkspace = 3,
  WlrScreencopy = 4,
  ExtOutput = 5,
  PortalScreenshot = 6,
  X11Root = 7,
};

// The refusal of a route that cannot prove its pixels are the window's.
struct SurfaceIdentityUnproven {
  std::uint64_t window_id = 0;
  std::string reason;
  std::string message() const;
};

struct NotApplicable {};
using RouteAnswer = std::variant<NotApplicable, RgbaImage, std::string>;

// The session's preference-ordered route lists.
std::vector<WindowCaptureRoute> window_capture_routes(const session::WaylandSession& s);
std::vector<DisplayCaptureRoute> display_capture_routes(const session::WaylandSession& s);

// "no Linux {} route applies to this desktop"
std::string no_route_message(const char* capability);

RouteAnswer capture_window_route(WindowCaptureRoute route, std::uint64_t window,
                                 std::optional<std::uint32_t> owner_pid);

// The bytes of the first single-quoted string of a helper's reply (the
// whole reply when it holds no quote), base64-decoded.
std::optional<std::vector<std::uint8_t>> decode_quoted_base64_reply(const std::string& reply);

// Walks the current session's window routes.
Expected<RgbaImage, std::string> capture_window_rgba(std::uint64_t window, std::optional<std::uint32_t> owner_pid);
Expected<std::vector<std::uint8_t>, std::string> capture_window(std::uint64_t window,
                                                                std::optional<std::uint32_t> owner_pid);

// One display route, as the walk runs it.
RouteAnswer capture_display_route(DisplayCaptureRoute route);

// Walks the current session's display routes (or the given list): the
// whole desktop.
Expected<RgbaImage, std::string> capture_display_rgba();
Expected<RgbaImage, std::string> capture_display_rgba(const std::vector<DisplayCaptureRoute>& routes);

// Set when the last X11 display capture on this thread had to be composed
// from the top-level windows; never cleared by the capture itself.
bool& x11_fallback();

}  // namespace kiv::platform::capture
