#include "walk/surface_inset.hpp"

#include "compositor/sway_ipc.hpp"
#include "session/wayland_session.hpp"
#include "walk/element_bounds.hpp"

namespace kiv::platform::walk {

namespace {

constexpr std::int32_t kMaxMargin = 64;

}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> symmetric_surface_margin(const atspi::Extents& frame_reading,
                                                                              std::int32_t content_width,
                                                                              std::int32_t content_height) {
  if (frame_reading.x != 0 || frame_reading.y != 0 || content_width <= 0 || content_height <= 0) return std::nullopt;
  const std::int64_t dw = std::int64_t{frame_reading.width} - content_width;
  const std::int64_t dh = std::int64_t{frame_reading.height} - content_height;
  if (dw != dh || dw <= 0 || dw % 2 != 0 || dw / 2 > kMaxMargin) return std::nullopt;
  const auto m = static_cast<std::int32_t>(dw / 2);
  return std::make_pair(m, m);
}

std::optional<std::pair<std::int32_t, std::int32_t>> sway_surface_margin(const std::vector<SnapshotNode>& nodes,
                                                                         std::optional<std::uint64_t> filter,
                                                                         std::uint64_t window_id, std::int32_t pid) {
  if (!session::cached_wayland_session().native()) return std::nullopt;
  auto w = window_id != 0 ? compositor::sway_window_by_id(static_cast<std::int64_t>(window_id))
                          : compositor::sway_main_window_for_pid(pid);
  if (!w || w->pid != pid) return std::nullopt;
  const SnapshotNode* frame = nullptr;
  for (const auto& n : nodes) {
    if (filter && n.toplevel_index != *filter) continue;
    if (!n.has_component || !is_window_like_role(n.role)) continue;
    frame = &n;
    break;
  }
  if (frame == nullptr) return std::nullopt;
  atspi::InterfaceProxies proxies{frame->accessible, {}};
  proxies.interfaces.add(atspi::Iface::component);
  auto component = atspi::bounded_component_proxy(proxies);
  if (!component.ok()) return std::nullopt;
  auto e = atspi::bounded_get_extents(component.value(), atspi::CoordType::window);
  if (!e.ok()) return std::nullopt;
  return symmetric_surface_margin(e.value(), w->content_width, w->content_height);
}

}  // namespace kiv::platform::walk
