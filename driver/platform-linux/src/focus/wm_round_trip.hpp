// A round trip with the window manager: once it has answered, it has handled
// every event the server queued for it before the question, such as a press
// it moves the focus on. Waiting for the answer replaces a fixed pause after
// input that the window manager may react to.
#pragma once

#include <chrono>
#include <memory>

#include "x11/connection.hpp"

namespace kiv::platform::focus {

// Asks the window manager `rounds` times in a row (the second round covers
// the focus events its own first reaction caused). The question is
// _NET_REQUEST_FRAME_EXTENTS for an unmapped window of ours, which an EWMH
// window manager answers by writing _NET_FRAME_EXTENTS on it. True when every
// round was answered before `limit`; false (after waiting out the limit) when
// the window manager did not answer. It sends no input, so the action's
// deadline does not cut it short (clean-up after a timeout uses it).
bool window_manager_round_trip(int rounds, std::chrono::milliseconds limit);

// The same question kept ready for the several round trips of one action:
// its connection and its two atoms (asked together, their answers taken on
// the first round trip) are made once, when the probe is made, so that each
// round trip after costs only the window manager's answers. Each round trip
// asks about a window of its own. A probe that could not be made waits out
// the limit, as above.
class WindowManagerProbe {
 public:
  // On a connection of its own.
  WindowManagerProbe();
  // On the caller's connection, which must outlive the probe; it then
  // receives the probe's property events (and drops them where it waits
  // for events of its own).
  explicit WindowManagerProbe(const x11::XConnection& conn);
  ~WindowManagerProbe();
  WindowManagerProbe(const WindowManagerProbe&) = delete;
  WindowManagerProbe& operator=(const WindowManagerProbe&) = delete;

  // window_manager_round_trip on the probe.
  bool round_trip(int rounds, std::chrono::milliseconds limit);

  struct Parts;

 private:
  void ask_atoms();
  std::unique_ptr<Parts> parts_;
};

}  // namespace kiv::platform::focus
