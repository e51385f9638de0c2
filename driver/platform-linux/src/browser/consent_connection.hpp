// The proof the driver needs before it presses Allow on a browser's
// "Allow remote debugging?" prompt: the prompt names no application, so
// Allow approves whichever connection is waiting. It is pressed only when
// the one connection open to the browser's DevTools port is the driver's
// own socket; otherwise the prompt is left to the person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::platform::browser {

// None when exactly one client connection (established or connecting) to
// 127.0.0.1 or ::1 at `port` exists and it is the socket open at
// `driver_socket_fd` in this process; else the reason, without any
// address of another process.
std::optional<std::string> other_pending_devtools_connection(std::uint16_t port, int driver_socket_fd,
                                                             const std::string& proc_root = "/proc");

}  // namespace kiv::platform::browser

namespace kiv::platform::browser {

// The same proof without a descriptor: exactly one client connection to the
// port exists and its socket is held by this process.
std::optional<std::string> other_pending_devtools_connection_in_process(std::uint16_t port,
                                                                        const std::string& proc_root = "/proc");

}  // namespace kiv::platform::browser
