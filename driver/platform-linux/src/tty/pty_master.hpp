// Typing into a terminal without the keyboard: the bytes are written to the
// master side of the pseudo-terminal /dev/pts/N that a terminal emulator
// process holds, found among its descriptors (pidfd_getfd + TIOCGPTN).
#pragma once

#include <cstdint>
#include <string_view>

#include "kiv/platform/error.hpp"

namespace kiv::platform::tty {

// True when the bytes were written to a master of pty `pty_number` held by
// `pid`; false when the process holds none or cannot be inspected; the
// write's error otherwise. Every write passes the current action's send gate:
// refused before the first byte it is the gate's foreground_timeout, after
// some bytes an input_may_have_landed error. Every descriptor opened here is
// closed again.
Result<bool> pty_master_lookup(std::int32_t pid, std::uint32_t pty_number, std::string_view bytes);

}  // namespace kiv::platform::tty
