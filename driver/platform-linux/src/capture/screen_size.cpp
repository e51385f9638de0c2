#include "capture/screen_size.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

#include "session/wayland_session.hpp"

namespace kiv::platform::capture {
namespace {

ScreenSizeProbe x11_root_screen() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return ScreenSizeError{"X11 display is not available: DISPLAY is not set."};
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_number);
  struct Close {
    xcb_connection_t* c;
    ~Close() { xcb_disconnect(c); }
  } close{c};
  if (xcb_connection_has_error(c))
    return ScreenSizeError{"X11 display " + std::string(display) + " could not be opened."};
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return ScreenSizeError{"X11 display " + std::string(display) + " has no screen."};
  if (it.data->width_in_pixels == 0 || it.data->height_in_pixels == 0)
    return ScreenSizeError{"X11 connected but reports a 0x0 root screen — no usable display geometry."};
  return MainDisplaySize{it.data->width_in_pixels, it.data->height_in_pixels, 1.0};
}

}  // namespace

ScreenSizeProbe probe_screen_size() {
  // The compositor layout readers of native Wayland sessions are not part of
  // this build; their documented fallback is the X11 root screen.
  return x11_root_screen();
}

}  // namespace kiv::platform::capture
