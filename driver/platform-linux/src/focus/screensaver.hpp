// Whether the session screensaver reports itself active, asked only of a
// screensaver connection proven to run in this process's own logind
// session. The whole query, connections included, runs under one time limit
// on connections of its own; nothing is cached.
#pragma once

#include <chrono>
#include <string>

#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

// A duration in the largest unit that fits (s, ms, µs, ns), trailing zeros
// of the fraction dropped: 250ms, 249.871ms, 1.5s, 0ns.
std::string format_limit(std::chrono::nanoseconds limit);

// `service` is both the well-known name and the interface (for example
// org.freedesktop.ScreenSaver at /org/freedesktop/ScreenSaver). GetActive is
// addressed to the owner's unique name, so a name that changes hands after
// the session check cannot answer in its place.
Result<bool> screensaver_active_in_session(const std::string& service, const std::string& path,
                                           std::chrono::nanoseconds limit);

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when set and valid UTF-8,
// else the standard socket.
std::string system_bus_address();

}  // namespace kiv::platform::focus
