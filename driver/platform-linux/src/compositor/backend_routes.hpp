// The backend route table: for each kind of desktop access (display and
// window capture, keyboard, desktop pointer, cursor overlay and readout),
// the back ends that may serve it on this session, in order of preference.
// Built from the display-session detection and shared read-only; every Linux
// input and capture path walks its list instead of deciding on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "session/wayland_session.hpp"

namespace kiv::platform::compositor {

struct BackendRoutes {
  std::vector<std::uint8_t> display_capture, window_capture, keyboard, desktop_pointer, cursor_overlay,
      cursor_readout;
};

// Keyboard ids.
inline constexpr std::uint8_t kKeyboardKivCompositor = 0, kKeyboardNiri = 1, kKeyboardVirtual = 2, kKeyboardWtype = 3;
// Desktop pointer ids.
inline constexpr std::uint8_t kPointerKivCompositor = 0, kPointerVirtual = 1, kPointerXTest = 3;

// Route words used in messages.
inline constexpr std::string_view kRouteKeyboard = "keyboard";
inline constexpr std::string_view kRouteDesktopPointer = "desktop pointer";

BackendRoutes build_backend_routes(session::WaylandMode mode, session::Compositor compositor);
// Builds a table for the pair and makes it the current one.
std::shared_ptr<const BackendRoutes> publish_backend_routes(session::WaylandMode mode, session::Compositor compositor);
// The current table; built from the cached detection when the detection has
// changed since the last one was published.
std::shared_ptr<const BackendRoutes> backend_routes();

}  // namespace kiv::platform::compositor
