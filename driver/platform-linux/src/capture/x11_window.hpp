// Exact capture of one X11 window.
//
// Before any pixels are read, the window's place is checked: a window wholly
// on the screen that no other window overlaps is read directly (MIT-SHM, then
// GetImage, then ImageMagick import, each falling to the next); a window that
// is covered or partly off the screen would come back black or cropped that
// way, so it is read from its own Composite pixmap, or refused. An image
// whose size differs from the window's geometry is never accepted.
//
// The MIT-SHM and GetImage paths keep their connection (and the shared
// segment) between captures behind one lock each; a failed MIT-SHM set-up
// disables that path for 30 s for the display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"

namespace kiv::platform::capture {

// The three direct back ends, each giving an image or its reason text.
// With `direct`, the RGBA pixels are written there straight from the shared
// segment and the returned record holds no bytes.
Expected<X11CapturedImage, std::string> mit_shm_capture(std::uint64_t window, RgbaImage* direct = nullptr);
Expected<X11CapturedImage, std::string> getimage_capture(std::uint64_t window);
Expected<std::vector<std::uint8_t>, std::string> imagemagick_backend(std::uint64_t window);

Expected<std::vector<std::uint8_t>, std::string> mit_shm_backend(std::uint64_t window);
Expected<std::vector<std::uint8_t>, std::string> getimage_backend(std::uint64_t window);

bool x11_window_exists(std::uint64_t window);

// Where the window is: its size, its place on the root, and whether it can
// be read directly.
struct X11WindowPlacement {
  std::uint32_t width = 0, height = 0;
  std::int32_t root_x = 0, root_y = 0;
  bool viewable = false;
  bool on_screen = false;  // wholly inside the root window
  bool overlapped = false;  // a viewable window above it intersects it
};
Expected<X11WindowPlacement, std::string> x11_window_placement(std::uint64_t window);

// The window's pixels from its Composite pixmap (the window is redirected
// automatically for the rest of the connection's life, so its covered and
// off-screen parts are kept by the server).
Expected<RgbaImage, std::string> composite_window_capture(std::uint64_t window);

// The X11 window chain as RGBA pixels: placement check, then the direct back
// ends or the Composite read.
Expected<RgbaImage, std::string> capture_x11_window_rgba(std::uint64_t window);
// The same, encoded once as PNG.
Expected<std::vector<std::uint8_t>, std::string> capture_x11_window(std::uint64_t window);

// The root window's pixels (the whole X screen); when the root cannot be read
// (BadMatch) the picture is composed from the top-level windows and
// `*composed` is set.
Expected<RgbaImage, std::string> capture_x11_root(bool* composed = nullptr);

}  // namespace kiv::platform::capture

namespace kiv::platform::capture {

// Whether the X server hands out the root window's pixels (a rootless
// Xwayland answers BadMatch), for the health report. Never fails.
enum class RootReadability : std::uint8_t { Readable = 0, Unreadable = 1, Undetermined = 2 };
RootReadability x11_root_readability_task();

}  // namespace kiv::platform::capture
