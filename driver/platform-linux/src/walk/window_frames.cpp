#include "walk/window_frames.hpp"

#include <vector>

#include "atspi/native/session_facts.hpp"
#include "compositor/hyprland.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::walk {

namespace {

std::vector<session::SessionWindow> listed_windows(std::uint32_t pid) {
  const auto s = session::cached_wayland_session();
  if (s.native() && s.compositor == session::Compositor::hyprland) {
    std::vector<session::SessionWindow> out;
    auto clients = compositor::hyprland_clients();
    if (!clients) return out;
    for (const auto& c : *clients) {
      if (c.pid < 0 || static_cast<std::uint32_t>(c.pid) != pid) continue;
      session::SessionWindow w;
      w.app_name = c.window_class;
      w.title = c.title;
      w.pid = pid;
      w.window_id = c.address;
      w.x = c.x;
      w.y = c.y;
      w.width = c.width;
      w.height = c.height;
      w.is_on_screen = true;
      out.push_back(std::move(w));
    }
    return out;
  }
  return tools::list_session_windows(pid);
}

Result<core::ElementRect> frame_of(const session::SessionWindow& w) {
  if (w.width <= 0 || w.height <= 0) {
    return fail("window " + std::to_string(w.window_id) + " has an empty frame (" + std::to_string(w.width) + "x" +
                std::to_string(w.height) + ")");
  }
  return core::ElementRect{w.x, w.y, static_cast<std::uint32_t>(w.width), static_cast<std::uint32_t>(w.height)};
}

}  // namespace

std::optional<session::SessionWindow> session_window_record(std::uint32_t pid, bool by_window_id,
                                                            std::uint64_t window_id) {
  for (auto& w : listed_windows(pid)) {
    if (!w.pid || *w.pid != pid) continue;
    if (by_window_id && w.window_id != window_id) continue;
    return std::move(w);
  }
  return std::nullopt;
}

Result<core::ElementRect> exact_window_frame(std::uint32_t pid, std::uint64_t window_id) {
  if (auto w = session_window_record(pid, true, window_id)) return frame_of(*w);
  if (atspi::shell_helper_attested(window_id)) {
    return fail("window " + std::to_string(window_id) + " has no exact frame from the GNOME Shell helper");
  }
  return fail("window " + std::to_string(window_id) + " of pid " + std::to_string(pid) +
              " is not among the session's windows");
}

Result<core::ElementRect> process_window_frame(std::uint32_t pid) {
  std::vector<session::SessionWindow> mine;
  for (auto& w : listed_windows(pid)) {
    if (w.pid && *w.pid == pid) mine.push_back(std::move(w));
  }
  if (mine.size() == 1) return frame_of(mine.front());
  if (mine.size() > 1) {
    return fail("pid " + std::to_string(pid) + " has " + std::to_string(mine.size()) +
                " windows; name the window with window_id");
  }
  if (auto ids = atspi::gnome_shell_window_ids(pid); ids && ids->size() == 1) {
    return fail("window " + std::to_string(ids->front()) + " has no exact frame from the GNOME Shell helper");
  }
  return fail("no window of pid " + std::to_string(pid) + " is listed");
}

}  // namespace kiv::platform::walk
