// Small reads the walk and the at-point lookup make on an application's
// objects: its child count, and the one-time warm-up of an application that
// the walk waits on briefly before it first reads that process.
#pragma once

#include <cstdint>
#include <string>

#include "atspi/native/connection.hpp"
#include "atspi/native/deadline.hpp"

namespace kiv::platform::atspi {

// ChildCount as the application reports it (no clamping). Bounded by the
// current operation's call budget. Errors: "bad a11y destination: {}",
// "bad a11y path: {}", "Accessible.ChildCount failed: {}".
Result<std::int32_t> read_child_count(const AtspiConnection& c, const std::string& bus_name, const std::string& path);

// The first call for a pid sends GetAttributes to the application's root
// (answer ignored, 3 s at most, whatever the operation deadline) and records
// its completion; every call then waits for that completion for at most half
// of the operation time left capped at 3 s (1.5 s without a deadline).
// True when the warm-up has completed.
bool wait_for_application_warm_up(const AtspiConnection& c, std::int32_t pid, const AtspiObjectRef& app);

// The wait bound of the above, for `left` time to the deadline (none: no deadline).
Clock::duration warm_up_wait_bound(std::optional<Clock::duration> left);

}  // namespace kiv::platform::atspi
