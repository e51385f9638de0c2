// Pointer target checks: before a real press at a screen point, prove that
// the point lies on the target window and that no window of another (or an
// unknown) process covers it there. An override-redirect window over the
// point is clear only when it is the agent's overlay or is proven to belong
// to the target's process; bounds that cannot be read stop the click.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

struct PointerTargetClear {
  // A top-level window of the target's own process over the point (a menu
  // or dialog of the same application), when there was one.
  std::optional<std::uint64_t> own_window;
  std::string own_title;
};

// The refusal of a point that lies outside its window: the window-local and
// screen points and the window's root position and size, as facts too.
Error point_outside_window_error(std::uint64_t window, std::int32_t screen_x, std::int32_t screen_y,
                                 std::int32_t bounds_x, std::int32_t bounds_y, std::int32_t width,
                                 std::int32_t height);

// `overlay` is the agent cursor overlay window (0: none).
Result<PointerTargetClear> check_pointer_target(const x11::XConnection& conn, std::uint64_t window,
                                                std::int32_t screen_x, std::int32_t screen_y,
                                                xcb_window_t overlay = 0);

// The toolkit recognised from the libraries a process has mapped ("gtk3",
// "gtk4", "qt5", "qt6", "libreoffice", "tk", "chromium"); none when unknown.
std::optional<std::string> detect_toolkit_from_maps(std::uint32_t pid);

}  // namespace kiv::platform::input
