#include "compositor/backend_routes.hpp"

#include <mutex>

namespace kiv::platform::compositor {

namespace {

std::mutex g_mutex;
std::shared_ptr<const BackendRoutes> g_routes;
session::WaylandSession g_for;

}  // namespace

BackendRoutes build_backend_routes(session::WaylandMode mode, session::Compositor compositor) {
  using session::Compositor;
  using session::WaylandMode;
  BackendRoutes r;
  const auto c = mode == WaylandMode::not_wayland ? Compositor::kiv_compositor : compositor;
  if (mode != WaylandMode::native_wayland) {
    r.display_capture = {7};
    r.window_capture = {7};
    r.keyboard = c == Compositor::kiv_compositor ? std::vector<std::uint8_t>{0, 2, 3} : std::vector<std::uint8_t>{2, 3};
    r.desktop_pointer = {3};
    if (mode == WaylandMode::not_wayland) r.cursor_overlay = {255};
    r.cursor_readout = {2};
    return r;
  }
  r.desktop_pointer = {0, 1};
  r.cursor_overlay = {0, 1, 2};
  switch (c) {
    case Compositor::kiv_compositor:
      r.display_capture = {2, 3, 4, 5, 6, 7};
      r.window_capture = {0, 3};
      r.keyboard = {0, 2, 3};
      r.cursor_readout = {0};
      break;
    case Compositor::hyprland:
      r.display_capture = {0, 1, 2, 3, 4, 5, 6, 7};
      r.window_capture = {0, 1};
      r.keyboard = {1, 2, 3};
      r.cursor_readout = {1};
      break;
    default:
      r.display_capture = {0, 2, 3, 4, 5, 6, 7};
      r.window_capture = {0, 2, 4, 5, 6};
      r.keyboard = {1, 2, 3};
      r.cursor_readout = {0};
      break;
  }
  return r;
}

std::shared_ptr<const BackendRoutes> publish_backend_routes(session::WaylandMode mode,
                                                            session::Compositor compositor) {
  auto table = std::make_shared<const BackendRoutes>(build_backend_routes(mode, compositor));
  std::lock_guard lock(g_mutex);
  g_routes = table;
  g_for = {mode, compositor};
  return table;
}

std::shared_ptr<const BackendRoutes> backend_routes() {
  const auto s = session::cached_wayland_session();
  {
    std::lock_guard lock(g_mutex);
    if (g_routes && g_for.mode == s.mode && g_for.compositor == s.compositor) return g_routes;
  }
  return publish_backend_routes(s.mode, s.compositor);
}

}  // namespace kiv::platform::compositor
