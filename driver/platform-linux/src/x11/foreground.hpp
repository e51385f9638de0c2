// Foreground target identity and the keyboard grab check: before core input
// goes to a window in the foreground, prove that it is the window manager's
// active window and holds the X input focus (both in the same poll), asking
// the window manager to activate it when it is not; then probe whether
// another client holds an active keyboard grab that would swallow the keys.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kiv/platform/error.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::x11 {

enum class GrabMode { first_try, after_activation };

struct NoForeignGrab {};
struct GrabHeldButAcceptable {};
struct GrabRefusal {
  std::string sentence;
};
using GrabCheck = std::variant<NoForeignGrab, GrabHeldButAcceptable, GrabRefusal>;

// `overlay` is the agent cursor overlay window (0: none). The X error of the
// probe itself is the failure.
Result<GrabCheck> check_foreign_keyboard_grab(const XConnection& conn, bool check, xcb_window_t target,
                                              std::optional<std::uint32_t> target_pid, GrabMode mode,
                                              xcb_window_t overlay = 0);

struct Observed {
  xcb_window_t window = 0;
  std::chrono::milliseconds elapsed{0};
  bool first_try = false;
  bool re_requested = false;
  GrabCheck grab;
};
struct NotObserved {
  xcb_window_t active = 0;
  bool focus_within = false;
  std::string focus_description;
  std::chrono::milliseconds elapsed{0};
  bool re_requested = false;
};
using ForegroundObservation = std::variant<Observed, NotObserved>;

// The verification connection: $DISPLAY, registered with the current action.
Result<XConnection> open_verification_connection();

// The observation job; runs on the calling thread over a connection of its
// own. Failures: the connection, the activation request (foreground_timeout
// included), or the grab probe's X error.
Result<ForegroundObservation> observe_foreground_target(xcb_window_t target, std::optional<std::uint32_t> target_pid,
                                                        session::Clock::time_point deadline, bool check_grab);

// "0x{focus} ({class}, {process})", "none", "PointerRoot" or "unknown".
std::string describe_input_focus(const XConnection& conn);

}  // namespace kiv::platform::x11
