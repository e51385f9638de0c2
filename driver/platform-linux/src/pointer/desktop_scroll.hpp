// The desktop scroll route: wheel steps at a point of the desktop (no
// window), through the first route of the session's desktop pointer list
// that applies: the driver's own compositor (its inject socket), the Wayland
// virtual pointer, or XTest on the X server. Runs on a blocking thread inside
// the action's scope; the caller holds the interaction lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::pointer {

struct DesktopScrollInput {
  std::int32_t x = 0, y = 0;  // the point in the desktop action frame
  std::string direction;      // as the tool received it
  std::uint32_t amount = 1;   // wheel steps; 0 counts as 1
};

// The compositor's wheel axis (0 vertical, 1 horizontal) and delta of a
// direction word (ASCII case ignored; "page" scrolls down).
Result<std::pair<std::uint8_t, double>> compositor_scroll_delta(std::string_view direction);

// The inject socket's lines of a desktop scroll, one per step (exposed for
// tests).
Result<std::vector<std::string>> desktop_compositor_scroll_lines(const DesktopScrollInput& input);

// Motion to the root point, then each step's press (gated) and release (never
// gated) with no pause, then one round trip. Direction words are exact.
Result<Done> xtest_desktop_wheel(const DesktopScrollInput& input);

// The path word of the route that sent the steps: wayland_kiv_compositor,
// wayland_desktop or xtest.
Result<std::string_view> desktop_scroll_step(const DesktopScrollInput& input);

}  // namespace kiv::platform::pointer
