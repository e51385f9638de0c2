// niri's full layout report: windows, workspaces, outputs and the overview
// state read together, and where each window is shown (or why niri cannot
// say). The capture and pointer code trust a window's place on screen only
// through these records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compositor/peer.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

struct NiriRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const NiriRect&) const = default;
};

struct NiriIpcLayout {
  bool tiled = false;  // niri gave a scrolling-layout position
  std::pair<double, double> tile_size{0, 0};
  std::pair<std::int32_t, std::int32_t> window_size{0, 0};
  std::optional<std::pair<double, double>> tile_pos_in_workspace_view;
  std::pair<double, double> window_offset_in_tile{0, 0};
};

struct NiriIpcWindow {
  std::uint64_t id = 0;
  std::string title, app_id;
  std::optional<std::int32_t> pid;
  std::optional<std::uint64_t> workspace_id;
  bool is_focused = false;
  std::optional<NiriIpcLayout> layout;
};

struct NiriIpcWorkspace {
  std::uint64_t id = 0;
  std::optional<std::string> output;
  bool is_active = false;
  bool is_focused = false;
  std::optional<std::uint64_t> active_window_id;
};

struct NiriIpcLogical {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1;
  std::string transform;
};

struct NiriIpcOutput {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> modes;  // physical width, height
  std::optional<std::uint64_t> current_mode;
  std::optional<NiriIpcLogical> logical;  // none while the output is disabled
};

struct NiriLayoutSnapshot {
  std::vector<NiriIpcWindow> windows;
  std::vector<NiriIpcWorkspace> workspaces;
  std::map<std::string, NiriIpcOutput> outputs;  // by name, in byte order
  bool overview_open = false;
};

// Why niri shows no rectangle for a window; the codes are part of the
// refusals' wording (see niri_placement_text).
enum class NiriPlacement : std::uint8_t {
  PositionUnreported = 0,
  NotShown = 1,
  CoveredByActiveTile = 2,
  NoLayout = 3,
};
const char* niri_placement_text(NiriPlacement placement);

struct NiriFloatingRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct NiriWindowGeometry {
  std::string output;
  NiriRect frame;  // logical desktop coordinates, corner rounded
  std::pair<double, double> exact_position{0, 0};
  NiriRect output_rect;
  std::vector<NiriFloatingRect> overlapping_floating;  // floating tiles drawn above this window
};

struct NiriWindowState {
  std::uint64_t id = 0;
  std::string title, app_id;
  std::optional<std::int32_t> pid;
  std::optional<std::uint64_t> workspace_id;
  bool is_focused = false;
  std::optional<std::pair<std::int32_t, std::int32_t>> window_size;
  bool visible = false;
  std::variant<NiriWindowGeometry, NiriPlacement> placement;
};

// The four replies ("Ok" values of Windows, Workspaces, Outputs and
// OverviewState) decoded into one snapshot (exposed for tests).
Result<NiriLayoutSnapshot> parse_niri_layout_snapshot(const std::string& windows, const std::string& workspaces,
                                                      const std::string& outputs, const std::string& overview);
// Reads the four replies from niri before the deadline; the first failure
// fails the snapshot.
Result<NiriLayoutSnapshot> niri_layout_snapshot(Clock::time_point deadline);

// One record per window, in niri's order; "duplicate niri window id {}"
// discards the whole list.
Result<std::vector<NiriWindowState>> niri_window_states(const NiriLayoutSnapshot& snapshot);
// "niri window {} no longer exists; refresh list_windows" when absent.
Result<NiriWindowState> niri_window_by_id(const NiriLayoutSnapshot& snapshot, std::uint64_t id);

// niri's transform names to wl_output transform codes ("Normal" 0 ...
// "Flipped270" 7); other names fail with "unknown niri output transform {}".
Result<std::uint32_t> parse_niri_transform(const std::string& name);

}  // namespace kiv::platform::compositor
