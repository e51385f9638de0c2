#include "atspi/native/frame_origin.hpp"

#include "compositor/sway_ipc.hpp"

#include <map>
#include <mutex>

#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "compositor/shell_helper.hpp"
#include "compositor/window_rect.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::atspi {

namespace {

struct Remembered {
  std::mutex mutex;
  std::map<std::int32_t, Origin> origins;
};

Remembered& remembered() {
  static Remembered* r = new Remembered();
  return *r;
}

std::optional<compositor::HyprlandClient> unique_hyprland_client_of_pid(std::int32_t pid) {
  auto clients = compositor::hyprland_clients();
  if (!clients) return std::nullopt;
  std::optional<compositor::HyprlandClient> only;
  for (const auto& c : *clients) {
    if (c.pid != pid) continue;
    if (only) return std::nullopt;
    only = c;
  }
  return only;
}

}  // namespace

void remember_window_origins(const std::vector<session::SessionWindow>& records) {
  std::lock_guard lock(remembered().mutex);
  for (const auto& r : records) {
    if (r.pid && (r.x != 0 || r.y != 0)) remembered().origins[static_cast<std::int32_t>(*r.pid)] = {r.x, r.y};
  }
}

std::optional<Origin> remembered_window_origin(std::int32_t pid) {
  std::lock_guard lock(remembered().mutex);
  auto it = remembered().origins.find(pid);
  if (it == remembered().origins.end()) return std::nullopt;
  return it->second;
}

std::optional<Origin> window_frame_origin(std::uint32_t pid, std::uint64_t window_id,
                                          const std::optional<std::string>& title) {
  auto s = session::cached_wayland_session();
  auto ipid = static_cast<std::int32_t>(pid);
  if (!s.native()) {
    std::uint64_t window = window_id;
    if (window == 0) {
      auto listed = x11::x11_list_windows(pid);
      if (listed.empty()) return std::nullopt;
      window = listed.front().window_id;
    }
    auto margins = x11::gtk_frame_extents(window);
    if (!margins) return std::nullopt;
    auto pos = x11::x11_window_position(window);
    if (!pos) return std::nullopt;
    return Origin{pos->x + margins->first, pos->y + margins->second};
  }
  if (s.compositor == session::Compositor::hyprland) {
    auto client = window_id != 0 ? compositor::hyprland_client_by_address(window_id) : unique_hyprland_client_of_pid(ipid);
    if (!client || client->pid != ipid) return std::nullopt;
    return Origin{client->x, client->y};
  }
  if (compositor::wayland_native_input_active()) {
    std::optional<compositor::NiriWindow> w;
    if (window_id != 0) {
      auto found = compositor::niri_lookup_window(window_id);
      if (found) w = std::move(*found);
    } else if (auto only = compositor::unique_niri_window_of_pid(pid)) {
      // The unique window's position needs the layout snapshot.
      auto found = compositor::niri_lookup_window(only->id);
      if (found) w = std::move(*found);
    }
    if (!w || !w->pid || *w->pid != ipid || !w->position) return std::nullopt;
    return Origin{w->position->first, w->position->second};
  }
  // A sway container's rectangle includes its border and title bar; the
  // toolkit's window-relative readings start at the content inside them.
  if (auto w = window_id != 0 ? compositor::sway_window_by_id(static_cast<std::int64_t>(window_id))
                              : compositor::sway_main_window_for_pid(ipid)) {
    if (w->pid != ipid) return std::nullopt;
    return Origin{w->x + w->content_x, w->y + w->content_y};
  }
  if (auto corner = compositor::compositor_window_rect(pid, window_id, title)) return Origin{corner->first, corner->second};
  if (compositor::attest_shell_helper(session::action_deadline_after(std::chrono::milliseconds(800)), false)) {
    return std::nullopt;
  }
  return remembered_window_origin(ipid);
}

}  // namespace kiv::platform::atspi
