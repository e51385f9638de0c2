// Whether a window's client is responsive, asked through the window
// manager's ping protocol, and the window facts the focus restore needs.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "x11/connection.hpp"

namespace kiv::platform::x11 {

enum class PingAnswer { answered, not_applicable, no_answer };
const char* ping_answer_word(PingAnswer answer);

// Pings the client of `window` (_NET_WM_PING) and waits up to `limit` for
// its answer. The window asked is the first one, walking up from `window`
// through parents of the same client, whose WM_PROTOCOLS lists the ping;
// not_applicable when there is none (or the window id is below 2); no_answer
// when the ping could not be sent or no answer came in time. Selects
// SubstructureNotify on the root of `conn`, so use a connection of its own.
PingAnswer probe_net_wm_ping(const XConnection& conn, xcb_window_t window,
                             std::chrono::milliseconds limit = std::chrono::seconds(1));

// The next ping timestamp: a process-wide counter, never 0.
std::uint32_t next_ping_stamp();

// A property's 32-bit items (empty when absent, of another format, or on
// error); at most 32 items.
std::vector<std::uint32_t> window_property_u32s(const XConnection& conn, xcb_window_t window, xcb_atom_t property,
                                                xcb_atom_t type);

// Whether `window` is a dialog of process `pid`: owned by it (as the window
// list proves owners) and transient for a window, or typed as a dialog.
bool is_dialog_of_process(const XConnection& conn, std::uint32_t pid, std::uint64_t window);

}  // namespace kiv::platform::x11
