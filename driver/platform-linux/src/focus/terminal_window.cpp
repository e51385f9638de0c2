#include "focus/terminal_window.hpp"

#include <algorithm>

#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::focus {

bool names_are_terminal(std::string_view first, std::string_view second) {
  const std::string a = proc::ascii_lower(first), b = proc::ascii_lower(second);
  return std::any_of(kTerminalWords.begin(), kTerminalWords.end(), [&](std::string_view word) {
    return a.find(word) != std::string::npos || b.find(word) != std::string::npos;
  });
}

std::optional<std::pair<std::string, std::string>> wayland_window_names(std::uint64_t window) {
  if (window <= static_cast<std::uint64_t>(INT64_MAX)) {
    if (auto sway = compositor::sway_window_by_id(static_cast<std::int64_t>(window)))
      return std::make_pair(sway->name, sway->app_id);
  }
  if (compositor::wayland_native_input_active()) {
    if (auto niri = compositor::niri_lookup_window(window)) return std::make_pair(niri->title, niri->app_id);
  }
  return std::nullopt;
}

bool window_is_terminal_task(std::uint64_t window) {
  std::optional<std::pair<std::string, std::string>> names;
  if (session::cached_wayland_session().native()) {
    names = wayland_window_names(window);
  } else if (window != 0 && window <= 0xFFFFFFFFu) {
    // A connection of its own for the one query, closed on return.
    auto conn = x11::XConnection::open_within_action();
    if (!conn) return false;
    if (auto cls = x11::x11_window_class(*conn, static_cast<xcb_window_t>(window)))
      names = std::make_pair(cls->instance, cls->class_name);
  }
  return names && names_are_terminal(names->first, names->second);
}

}  // namespace kiv::platform::focus
