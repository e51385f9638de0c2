// Which desktop authority vouches for a browser's native window: the X server
// first (an XWayland window included), then the compositor's own IPC
// (Hyprland, niri, Sway), the GNOME Shell helper, and last the session's
// window listing, whose word is only a heuristic. Each back end is asked at
// most once per question; every wait is bounded by the back end's own
// deadline. Blocking: run these on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/core/browser/prepare_platform.hpp"

namespace kiv::platform::browser {

// The frame of a window and its title as one back end reports it.
struct AuthorityWindow {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;
  std::string title;
  double x = 0, y = 0, width = 0, height = 0;
};

// The X server's answer for one pid: its client windows (owners proven from
// the server's record of the connection) and the requested one when listed.
struct X11WindowLookup {
  std::optional<AuthorityWindow> window;
  bool sole_window = false;
};

X11WindowLookup x11_browser_window_lookup(std::uint32_t pid, std::uint64_t window_id);

core::BrowserResult<core::WindowOwnerProof> prove_browser_window(std::uint64_t pid, std::uint64_t window_id);
core::BrowserResult<core::WindowCardinality> browser_window_count(std::uint64_t pid, std::uint64_t window_id);

// The Hyprland frame mapped onto the client's output: none when the monitor
// is unknown, disabled, mirrors another or has no usable scale (exposed for
// tests). `monitors_json` is a "j/monitors" reply.
struct HyprlandMapped {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<HyprlandMapped> hyprland_output_rect(const std::string& monitors_json, std::int64_t monitor_id,
                                                   double x, double y, double width, double height);

// ---- the agent cursor over a browser window --------------------------------

// Where the cursor updates go. With none, there is no cursor overlay on this
// desktop and the updates are dropped.
struct CursorOverlaySink {
  std::function<void(const std::string& cursor, bool visible)> visibility;
  std::function<void(const std::string& cursor, std::uint64_t window_id)> window;
  // Moves the cursor to the point; returns once it has arrived.
  std::function<void(const std::string& cursor, double x, double y)> glide;
  std::function<void(const std::string& cursor, double x, double y)> arrival;
};

struct CursorEntry {
  std::string name;
  std::string look = "kiv.default";
  bool enabled = true;
  std::optional<std::pair<double, double>> position;
};

// One cursor per browser window stays visible: the cursor that acts on a
// page is bound to its window, the others bound there are hidden, and the
// acting one glides to the action point.
class BrowserCursorSync {
 public:
  // `session_registered`: a driver session's own cursor is never bound here.
  explicit BrowserCursorSync(std::function<bool(const std::string&)> session_registered = {},
                             std::optional<CursorOverlaySink> sink = std::nullopt);
  void sync(const core::BrowserOverlaySync& request);
  bool has_overlay() const { return sink_.has_value(); }
  std::optional<CursorEntry> cursor(const std::string& name);
  std::optional<std::pair<std::string, std::uint64_t>> binding(const std::string& cursor);
  void set_enabled(const std::string& cursor, bool enabled);

 private:
  std::function<bool(const std::string&)> session_registered_;
  std::optional<CursorOverlaySink> sink_;
  std::mutex bindings_mutex_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> bindings_;
  std::mutex registry_mutex_;
  std::map<std::string, CursorEntry> registry_;
};

}  // namespace kiv::platform::browser
