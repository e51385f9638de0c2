// Start-up of the accessibility layer, called by the driver runtime's Linux
// platform start-up. Everything else of the layer is used from inside the
// platform module.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "kiv/platform/error.hpp"

namespace kiv::platform {

// The body of the listener thread: makes the accessibility bus connection
// (with its event subscriptions and focus tracking) and reports the outcome
// once through `report` (nothing, or the error). The connection then keeps
// listening for the life of the process.
void run_atspi_event_listener(const std::function<void(std::optional<Error>)>& report);

// Starts the listener on a detached thread named "kiv-atspi-listener" and
// waits for its report at most `wait`; the listener carries on in the
// background when the wait ends first. Does nothing when NO_AT_BRIDGE is
// exactly "1". The result is the report's error, or the reason no report came.
std::optional<Error> start_atspi_listener(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// Once per process: announces on the session bus that accessibility (and,
// as the desktop allows, a screen reader) is in use, on a thread of its own
// ("kiv-a11y-advertise"), and waits for it.
void start_accessibility_advertise();

}  // namespace kiv::platform
