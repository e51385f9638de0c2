// The wheel through the driver's own compositor: one placement of the
// target's pointer, then one wheel line per step, sent in one exchange over
// the inject socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::pointer {

struct CompositorScrollRequest {
  std::string direction;
  double x = 0, y = 0;     // the point in the target's surface pixels
  std::uint32_t count = 1;  // wheel steps; 0 sends one
  std::uint32_t pid = 0;
};

// The lines (exposed for tests): refused before anything is sent for pid 0
// and for a direction outside up, down, page, left and right.
Result<std::vector<std::string>> compositor_scroll_lines(const CompositorScrollRequest& request);

// Blocking: sends the lines through the action's send gate; the
// compositor's refusal or a socket failure is the error.
Result<Done> compositor_scroll_step(const CompositorScrollRequest& request);

}  // namespace kiv::platform::pointer
