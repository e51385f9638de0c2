// Desktop-scope pointer input on native Wayland: the point is placed on a
// powered output of the compositor's current layout (read fresh from the
// compositor), then the driver's virtual pointer clicks or drags there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::pointer {

struct OutputBox {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// The powered outputs from a sway GET_OUTPUTS reply or a niri Outputs
// answer (exposed for tests); a reply that cannot be read is an error.
Result<std::vector<OutputBox>> sway_powered_outputs(const std::string& reply);
Result<std::vector<OutputBox>> niri_powered_outputs(const std::string& outputs_json);

// The point itself when a powered output holds it; otherwise the refusal
// "desktop point (x, y) is not on a powered monitor ...". Compositors whose
// layout cannot be read refuse too: a point is never moved to a guess.
Result<std::pair<std::int32_t, std::int32_t>> resolve_desktop_point(std::int32_t x, std::int32_t y);

// Blocking, inside the caller's action scope. Modifiers are refused: the
// virtual pointer carries no keyboard state.
Result<Done> wayland_desktop_click(std::pair<std::int32_t, std::int32_t> point, std::uint32_t button,
                                   std::uint32_t count, const std::vector<std::string>& modifiers);
Result<Done> wayland_desktop_drag(std::pair<std::int32_t, std::int32_t> from, std::pair<std::int32_t, std::int32_t> to,
                                  std::uint32_t button, std::uint32_t steps, std::chrono::milliseconds duration);

}  // namespace kiv::platform::pointer
