#include "session/wayland_session.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "proc/text.hpp"

namespace kiv::platform::session {

namespace {

std::shared_mutex g_lock;
bool g_detected = false;
WaylandSession g_session;

bool set_and_not_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool native_input_on() {
  const char* v = std::getenv("KIV_DRIVER_RS_ENABLE_WAYLAND");
  if (v == nullptr || !proc::valid_utf8(v)) return false;
  std::string t = proc::trim(v);
  return !(t.empty() || t == "0" || proc::ascii_lower(t) == "false");
}

}  // namespace

WaylandSession detect_wayland_session() {
  WaylandSession s;
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
    const char* inject = std::getenv("KIV_INJECT_SOCKET");
    if (inject != nullptr && *inject != '\0' && proc::valid_utf8(inject)) s.compositor = Compositor::kiv_compositor;
    else if (set_and_not_empty("HYPRLAND_INSTANCE_SIGNATURE")) s.compositor = Compositor::hyprland;
    else if (set_and_not_empty("NIRI_SOCKET")) s.compositor = Compositor::niri;
    else s.compositor = Compositor::other;
    s.mode = native_input_on() ? WaylandMode::native_wayland : WaylandMode::wayland;
  }
  std::unique_lock lock(g_lock);
  g_session = s;
  g_detected = true;
  return s;
}

WaylandSession cached_wayland_session() {
  {
    std::shared_lock lock(g_lock);
    if (g_detected) return g_session;
  }
  return detect_wayland_session();
}

}  // namespace kiv::platform::session
