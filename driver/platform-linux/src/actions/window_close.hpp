// Alt+F4 as a window-manager close request: _NET_CLOSE_WINDOW for the exact
// target window (the window manager then sends WM_DELETE_WINDOW), a watch
// of up to 2 s, and a result that says what happened, including a window
// the application opened in answer (a save or confirm dialog).
//
// The window counts as closed only when it is destroyed or gone from the
// window manager's client list (for a window that was listed before the
// request); a window that is merely unmapped (minimized, withdrawn) is still
// there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::actions {

struct OpenedWindow {
  std::uint64_t window_id = 0;
  std::string title;
};

// Sends _NET_CLOSE_WINDOW after proving that `pid` owns `window` (the X
// server's attribution, agreeing with the client's _NET_WM_PID).
Result<Done> x11_request_window_close(std::uint64_t window, std::uint32_t pid);

// What the X server and the window manager's client list say of a window:
// destroyed, in the client list, alive but not in it, or unknown (a read
// failed).
enum class WindowPresence { destroyed, listed, unlisted, unknown };
WindowPresence x11_window_presence(std::uint64_t window);

// True when the server reports the window destroyed, or the client list was
// read and no longer holds it; false when either cannot be read.
bool x11_window_gone(std::uint64_t window);

// Blocking: list, close, watch, list again, and build the result.
core::ToolResult request_window_close(const std::string& chord, std::uint64_t window, std::uint32_t pid);

core::ToolResult window_close_result(const std::string& chord, std::uint64_t window, std::uint32_t pid,
                                     const std::string& title, bool closed, const std::optional<OpenedWindow>& opened);
core::ToolResult window_close_failure(const std::string& chord, std::uint64_t window, std::uint32_t pid,
                                      const std::string& error);

}  // namespace kiv::platform::actions
