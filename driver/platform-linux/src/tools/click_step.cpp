#include "tools/click_step.hpp"

#include <algorithm>
#include <climits>

#include "input/pointer_target.hpp"
#include "pointer/pointer_common.hpp"

namespace kiv::platform::tools {

ElementActionFailure element_action_failure(const Error* error, bool hyprland_foreground) {
  if (error != nullptr && error->kind() == ErrorKind::cached_element_gone) return ElementActionFailure::stale_token;
  if (hyprland_foreground) return ElementActionFailure::activation_unknown;
  if (error == nullptr) return ElementActionFailure::pointer_route;
  if (error->kind() == ErrorKind::input_may_have_landed) return ElementActionFailure::sent_unknown;
  if (error->kind() == ErrorKind::foreground_timeout) return ElementActionFailure::timed_out;
  return ElementActionFailure::pointer_route;
}

std::optional<Error> element_point_outside_x11_window(std::uint64_t window, std::pair<double, double> window_center,
                                                      const x11::Rect& frame) {
  const auto [x, y] = window_center;
  // Written so that a NaN coordinate lies outside too.
  if (x >= 0 && y >= 0 && x < static_cast<double>(frame.width) && y < static_cast<double>(frame.height))
    return std::nullopt;
  auto add = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, INT32_MIN, INT32_MAX));
  };
  const std::int32_t sx = add(pointer::truncate_pixel(x), frame.x);
  const std::int32_t sy = add(pointer::truncate_pixel(y), frame.y);
  Error outside = input::point_outside_window_error(window, sx, sy, frame.x, frame.y, frame.width, frame.height);
  return Error("AT-SPI bounds failed: " + outside.message(), outside.kind()).with_facts(outside.facts());
}

}  // namespace kiv::platform::tools
