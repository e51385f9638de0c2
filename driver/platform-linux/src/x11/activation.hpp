// The EWMH activation request: asks the window manager to make a window the
// active one (a `_NET_ACTIVE_WINDOW` client message from a pager, with a
// server timestamp) and sets the X input focus on it. The message is an
// injected event, so it passes the current action's send gate.
#pragma once

#include <xcb/xcb.h>

#include "kiv/platform/error.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::x11 {

// A server timestamp from a PropertyNotify on a short-lived unmapped window;
// CurrentTime (0) when none came by now + 300 ms or `deadline`.
xcb_timestamp_t server_timestamp(const XConnection& conn, session::Clock::time_point deadline);

// `active` is the currently active window, 0 when none. Fails with the
// foreground_timeout refusal (nothing sent) after the action's deadline or a
// cancel, or with the X error of the message or the flush.
Result<Done> request_window_activation(const XConnection& conn, xcb_window_t target, xcb_window_t active,
                                       session::Clock::time_point deadline);

}  // namespace kiv::platform::x11
