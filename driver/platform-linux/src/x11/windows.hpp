// X11 window facts, each read on a fresh connection to the default display
// ($DISPLAY). Every function answers empty or none when the display cannot be
// opened or a request fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/session_window.hpp"

namespace kiv::platform::x11 {

// The client windows in stacking order (_NET_CLIENT_LIST_STACKING, else
// _NET_CLIENT_LIST), with `z_index` their position in it; only those of
// `pid` when given.
std::vector<session::SessionWindow> x11_list_windows(std::optional<std::uint32_t> pid);

struct WindowInfo {
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0;  // root-relative
  std::int32_t width = 0, height = 0;
  std::string title;
  std::string window_class;
  std::optional<std::uint32_t> pid;
  bool viewable = false;
};
std::optional<WindowInfo> x11_window_info(std::uint64_t window);

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
// Root-relative position and size.
std::optional<Rect> x11_window_position(std::uint64_t window);
// The outermost ancestor below the root (normally the window manager's frame).
std::optional<Rect> x11_outer_frame_geometry(std::uint64_t window);

struct PopupWindow {
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::string title;
  std::optional<std::uint32_t> pid;
};
// Mapped override-redirect windows larger than 1x1.
std::vector<PopupWindow> list_popup_windows();

// (left, top) of _GTK_FRAME_EXTENTS.
std::optional<std::pair<std::int32_t, std::int32_t>> gtk_frame_extents(std::uint64_t window);

// The default screen's size in pixels.
std::optional<std::pair<std::uint16_t, std::uint16_t>> x11_screen_size();

}  // namespace kiv::platform::x11
