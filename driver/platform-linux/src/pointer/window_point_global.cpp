#include "pointer/window_point_global.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "session/action_scope.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::pointer {
namespace {

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

IntPoint saturating_offset(IntPoint point, IntPoint origin) {
  return {saturate(std::int64_t{point.first} + origin.first), saturate(std::int64_t{point.second} + origin.second)};
}

Result<IntPoint> niri_window_point_to_global(std::uint64_t window, IntPoint point) {
  // niri's window positions are per output; a pointer point across several
  // outputs would need their arrangement, which this mapping does not take.
  auto deadline = session::action_deadline_after(std::chrono::seconds(1));
  auto outputs = compositor::niri_request("\"Outputs\"", "Outputs", deadline);
  if (!outputs) return fail(outputs.error());
  const std::size_t count = outputs->is_object() || outputs->is_array() ? outputs->size() : 0;
  if (count > 1)
    return fail("niri window-coordinate pointer input supports a single output; this layout has " +
                std::to_string(count));
  auto found = compositor::niri_lookup_window(window);
  if (!found) return fail(found.error());
  if (!found->position) return fail("niri window " + std::to_string(window) + " is not placed on any output");
  return saturating_offset(point, *found->position);
}

Result<IntPoint> window_point_to_global(std::uint64_t window, IntPoint point) {
  if (compositor::wayland_native_input_active()) return niri_window_point_to_global(window, point);
  // sway's listing gives a window's outer rect; its pixels start inside the
  // border, where the pointer routes press.
  if (std::getenv("SWAYSOCK") != nullptr) {
    if (auto sway = compositor::sway_window_by_id(static_cast<std::int64_t>(window)))
      return saturating_offset(point, {saturate(std::int64_t{sway->x} + sway->content_x),
                                       saturate(std::int64_t{sway->y} + sway->content_y)});
  }
  for (const auto& w : tools::list_session_windows(std::nullopt)) {
    if (w.window_id == window) return saturating_offset(point, {w.x, w.y});
  }
  return point;
}

}  // namespace kiv::platform::pointer
