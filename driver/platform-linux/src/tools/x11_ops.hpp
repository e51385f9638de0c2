// The X11 requests the window tools make themselves, each on a connection of
// its own to $DISPLAY: the proven owner of a client window (X-Resource, never
// the client-settable _NET_WM_PID), the EWMH move-resize and activation
// requests, and the window-type and transient-for reads.
//
// All functions block (bounded X11 round trips) and never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/contract/expected.hpp"

namespace kiv::platform::tools {

struct Frame {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// The pid of the X client that created `window`, from X-Resource; else the
// reason no owner can be proven.
Expected<std::uint32_t, std::string> x11_window_client_pid(std::uint64_t window);

// Proves that `pid` owns `window`, then asks the window manager for the
// frame with _NET_MOVERESIZE_WINDOW. `error` is a refusal before anything was
// sent; `mutation_error` a failed request (the frame may still have moved).
struct MoveResizeSent {
  std::optional<std::string> error;
  std::optional<std::string> mutation_error;
};
MoveResizeSent x11_request_frame(std::uint64_t window, std::uint32_t pid, const Frame& frame);

// Activates `window` with _NET_ACTIVE_WINDOW (a fresh server timestamp, the
// previously active window) and the input focus, then waits until the window
// manager reports it active. The window active before, if any.
Expected<std::optional<std::uint64_t>, std::string> x11_activate_window_persistent(std::uint64_t window);

// Whether _NET_WM_WINDOW_TYPE holds _NET_WM_WINDOW_TYPE_SPLASH.
bool is_splash_window(std::uint64_t window);

}  // namespace kiv::platform::tools
