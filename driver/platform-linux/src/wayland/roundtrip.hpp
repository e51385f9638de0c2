// A Wayland round trip that cannot hang: with a deadline, each round trip
// waits at most one second (or until the deadline when that is earlier) and
// fails with RoundTripTimedOut when the compositor does not answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"

struct wl_display;
struct wl_event_queue;

namespace kiv::platform::wayland {

struct RoundTripError {
  bool timed_out = false;
  std::string message;
};

// `peer` names the compositor in the error texts.
Expected<bool, RoundTripError> wayland_roundtrip(wl_display* display, wl_event_queue* queue,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                                 std::string_view peer = "niri");

}  // namespace kiv::platform::wayland
