// The plumbing every libwayland-server stand-in of the tests shares: a
// listening socket at a path and a thread that serves the display.
#pragma once

#include <atomic>
#include <string>
#include <thread>

struct wl_display;

namespace kiv::platform::test {

// Listens for `display` on `socket_path` (a file there is replaced); on a
// failure the display simply has no socket and clients fail to connect.
void listen_wayland_stand_in(wl_display* display, const std::string& socket_path);

// Flushes and dispatches `display` until `stop` is set.
std::thread serve_wayland_stand_in(wl_display* display, const std::atomic<bool>& stop);

}  // namespace kiv::platform::test
