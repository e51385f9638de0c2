// Pointer and keyboard deliveries of the acting tools on native Wayland. The
// virtual pointer and keyboard act on the person's seat, so they are only
// ever sent through the guarded run's compositor branch (the exact target
// focused and confirmed, the screen-lock probe passed, the person's focus
// given back), or through the driver's own compositor, whose lines name
// the target process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::input {

// A point in the window's own pixels on the compositor's desktop: the Sway
// container's content origin, else niri's or the compositor's window origin.
Result<std::pair<std::int32_t, std::int32_t>> wayland_window_point_to_global(std::uint32_t pid, std::uint64_t window,
                                                                             std::int32_t x, std::int32_t y);
// The middle of the window's content on the desktop.
Result<std::pair<std::int32_t, std::int32_t>> wayland_window_center(std::uint32_t pid, std::uint64_t window);
// The centre of a window's content rectangle; none for a window of zero
// width or height (its size is not known, so it has no centre to point at).
std::optional<std::pair<std::int32_t, std::int32_t>> window_rect_centre(std::int32_t x, std::int32_t y,
                                                                        std::int32_t width, std::int32_t height);
// The compositor window's centre by `window_rect_centre`; an error when the
// window cannot be found.
Result<std::optional<std::pair<std::int32_t, std::int32_t>>> wayland_window_anchor(std::uint32_t pid,
                                                                                    std::uint64_t window);

struct WaylandDelivery {
  std::string route;  // "wayland_kiv_compositor", "wayland_activate", "background_unavailable"
  std::optional<std::pair<std::int32_t, std::int32_t>> screen_point;
  std::optional<std::string> restore_warning;
};

// A coordinate click at a window point (x, y in the window's pixels).
// Modifiers are refused (the pointer route cannot carry them); without
// foreground delivery and without the driver's compositor the route is
// "background_unavailable" and nothing is sent.
Result<WaylandDelivery> wayland_coordinate_click(std::uint32_t pid, std::uint64_t window, double x, double y,
                                                 std::uint32_t button, std::uint32_t count,
                                                 const std::vector<std::string>& modifiers, bool foreground);

// The scroll step: a KWin window is refused; others get `amount` notches at
// the point (window pixels) or, without one, at the window's middle.
Result<Done> wayland_scroll_step(std::uint32_t pid, std::uint64_t window,
                                 std::optional<std::pair<std::int32_t, std::int32_t>> point,
                                 const std::string& direction, std::uint32_t amount);
// The scroll step that brings its exact window forward itself: run inside
// a guarded run that already proved this very target (pid and window), it
// is the plain step; otherwise it first has the compositor adapter that
// knows the window focus and confirm exactly that window (the person's
// focus given back afterwards), and refuses where none can. The wheel never
// turns at a window nothing proved. Errors as the guarded run words them.
Result<Done> wayland_activating_scroll_step(std::uint32_t pid, std::uint64_t window,
                                            std::optional<std::pair<std::int32_t, std::int32_t>> point,
                                            const std::string& direction, std::uint32_t amount);

// A drag between two window points inside the guarded run.
Result<WaylandDelivery> wayland_foreground_drag(std::uint32_t pid, std::uint64_t window,
                                                std::pair<std::int32_t, std::int32_t> from,
                                                std::pair<std::int32_t, std::int32_t> to, std::uint32_t button,
                                                std::uint32_t steps, std::chrono::milliseconds duration);

// A key sequence (modifiers first, key last) to the window, inside the guarded run.
Result<WaylandDelivery> wayland_foreground_keys(std::uint32_t pid, std::uint64_t window,
                                                const std::vector<std::string>& keys);
// Text typed into the window, inside the guarded run.
Result<WaylandDelivery> wayland_foreground_type(std::uint32_t pid, std::uint64_t window, const std::string& text);

}  // namespace kiv::platform::input
