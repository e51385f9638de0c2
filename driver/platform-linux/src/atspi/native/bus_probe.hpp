// A bounded check that a message bus answers, before the D-Bus client
// connects to it.
//
// The D-Bus client's connect waits without limit for the authentication and
// the Hello reply, and it offers no way to hand it a socket of our own. So
// the probe goes first, on a socket it owns: a non-blocking connect, the
// EXTERNAL authentication and a Hello call, each wait bounded by the
// deadline. A bus that accepts and never answers fails the probe in time,
// and the client is never started on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kiv::platform::dbus {

struct ProbeOutcome {
  enum class Kind {
    answered,     // the bus authenticated us and answered Hello
    timed_out,    // the deadline passed first
    failed,       // refused, no such socket, or the bus hung up
    unsupported,  // no entry of the address can be probed here (not unix)
  };
  Kind kind = Kind::failed;
  std::string detail;  // why, for failed and timed_out
};

// Probes the first unix entry (path= or abstract=) of a D-Bus address.
ProbeOutcome probe_bus(const std::string& address, std::chrono::steady_clock::time_point deadline);

// The session bus address as the D-Bus client finds it:
// DBUS_SESSION_BUS_ADDRESS, else the runtime folder's "bus" socket.
std::optional<std::string> session_bus_address();

}  // namespace kiv::platform::dbus
