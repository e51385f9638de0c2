// Which top-level frame of an application is the screen window a tool named.
//
// On X11 the frames' on-screen rectangles are compared with the window's,
// refusing near ties and coincidences; on Hyprland and niri the frames'
// names are compared with the windows' titles, one to one. Every failure
// leaves the caller application-scoped (none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi/native/bounded.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::atspi {

std::optional<std::size_t> correlate_window_frame(const AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id,
                                                  const std::vector<AtspiObjectRef>& toplevels);

// --- the choice rules, exposed for tests -------------------------------------
struct FrameGeometry {
  std::size_t frame_index = 0;
  Extents extents;
};
struct X11Target {
  std::uint64_t window = 0;
  x11::Rect rect;
};
// The X11 choice among frames, before the shares-bounds and moved checks of
// an exact match: the best frame and its score, or none.
std::optional<std::pair<std::size_t, std::int64_t>> choose_x11_frame(const std::vector<FrameGeometry>& frames,
                                                                      const x11::Rect& window);

struct FrameTitle {
  std::string name;
  bool root_view = false;
  bool size_known = false;
  std::int32_t width = 0, height = 0;
};
struct WindowSummary {
  std::string title;
  std::int32_t width = 0, height = 0;
  bool web_app = false;
};
bool frame_matches_window(const FrameTitle& frame, const WindowSummary& window);
std::optional<std::size_t> match_frame_by_title(const std::vector<std::pair<std::size_t, FrameTitle>>& frames,
                                                const std::vector<WindowSummary>& windows, std::size_t target);
std::vector<WindowSummary> hyprland_client_summaries(const std::vector<const compositor::HyprlandClient*>& clients);
std::vector<WindowSummary> niri_window_summaries(const std::vector<const compositor::NiriWindow*>& windows);

}  // namespace kiv::platform::atspi
