#include "pointer/wayland_element_step.hpp"

#include <algorithm>

#include "compositor/sway_ipc.hpp"
#include "input/wayland_pointer.hpp"

namespace kiv::platform::pointer {

std::optional<std::pair<std::uint32_t, std::uint32_t>> wayland_window_content_size(std::uint32_t pid,
                                                                                     std::uint64_t window) {
  // The same rectangle the pointer route places the point in.
  auto w = compositor::sway_window_by_id(static_cast<std::int64_t>(window));
  if (!w || w->pid != static_cast<std::int32_t>(pid)) return std::nullopt;
  // window_rect's size: rect also holds the borders right of and below
  // the content. A tree without it gives rect less the content's offset.
  const bool sized = w->content_width > 0 && w->content_height > 0;
  const auto width = sized ? w->content_width : std::max(0, w->width - w->content_x);
  const auto height = sized ? w->content_height : std::max(0, w->height - w->content_y);
  if (width == 0 || height == 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

Result<ClickDelivery> wayland_element_click(const ClickRequest& r) {
  if (!r.modifiers.empty()) return fail(std::string(kModifiedElementClickOnWayland));
  auto sent = input::wayland_coordinate_click(r.pid, r.window, r.window_point.first, r.window_point.second, r.button,
                                              static_cast<std::uint32_t>(std::clamp<std::uint64_t>(r.count, 1, 3)),
                                              {}, r.mode == RequestedMode::foreground);
  if (!sent) return fail(sent.error());
  ClickDelivery out;
  out.route = sent->route;
  out.outcome.kind = PointerClickOutcome::Kind::other;
  out.outcome.route = sent->route;
  out.restore_warning = sent->restore_warning;
  out.screen_point = sent->screen_point;
  return out;
}

}  // namespace kiv::platform::pointer
