// Waiting for input devices that the X server adds or drops some time after
// the kernel (or a hierarchy change) made or removed them: a new uinput
// device shows up as a slave a little after it was created, and a device of
// the same name dropped a moment ago can still be listed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

inline constexpr std::uint16_t kSlavePointerUse = 3;
inline constexpr std::uint16_t kSlaveKeyboardUse = 4;

// The id of the device of `use` named exactly `name`. The device list is read
// at least once, then about every 50 ms until 5 s have passed (or the
// current action's deadline, if earlier): "timed out waiting for X input
// slave device '{}'".
Result<std::int32_t> wait_for_slave_device(const x11::XConnection& conn, std::string_view name, std::uint16_t use,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

// Until no device is named `name`, listing every 20 ms for at most 5 s (or
// the action's deadline): "the unplugged '{}' is still listed".
Result<Done> wait_for_device_gone(const x11::XConnection& conn, std::string_view name,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// Gives a slave pointer the flat acceleration profile where the server's
// input driver offers "libinput Accel Profile Enabled" (8-bit, 2 to 8
// items: all zero but the second); anything else is left as it is.
void flatten_slave_acceleration(const x11::XConnection& conn, std::int32_t device);

}  // namespace kiv::platform::input
