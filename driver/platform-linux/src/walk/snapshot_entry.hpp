// The entry every window snapshot goes through: the walk, retried while an
// application's accessibility bridge is still starting, the element query
// over the result, and the window's own row with an agent-facing error when
// nothing usable came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "session/session_window.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_types.hpp"
#include "walk/walk_driver.hpp"

namespace kiv::platform::walk {

inline constexpr const char* kAppUnresponsiveError =
    "atspi_app_unresponsive: the application is registered with AT-SPI but did not answer GetChildren; its "
    "accessibility bridge may still be initialising (LibreOffice does this on first launch) - retry after a moment "
    "or with a larger timeout_ms";
inline constexpr const char* kWalkTimedOutError =
    "atspi_walk_timed_out: the application did not answer AT-SPI within timeout_ms; retry with a larger timeout_ms";

struct SnapshotRequest {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::string> query;
  std::optional<std::uint64_t> max_elements;
  std::optional<std::uint64_t> max_depth;
  std::chrono::steady_clock::duration timeout{};
  // Off only to measure or compare the one-read-at-a-time walk.
  bool read_ahead = true;
};

// Never fails: every path gives a snapshot.
WindowSnapshot walk_tree_with_retry(const SnapshotRequest& request);

// One attempt within `remaining`.
using AttemptOutcome = std::variant<WalkOutput, NoApplication, Error>;
AttemptOutcome walk_tree_once(const SnapshotRequest& request, std::chrono::steady_clock::duration remaining);

// The atspi_bridge_disabled text when the process runs with NO_AT_BRIDGE=1.
std::optional<std::string> check_at_bridge_disabled(std::uint32_t pid);
// The same test over an environment block (NUL-separated entries).
bool environment_disables_bridge(const std::string& environ_block);

}  // namespace kiv::platform::walk

namespace kiv::platform::walk {

// The session window of a process that a snapshot is taken of, from the
// process's windows in listing order. Where the compositor names windows
// exactly (Hyprland, niri) the named one, or the only one when none is
// named; on other native Wayland compositors the named one when listed, else
// the first; elsewhere the named one, or the first when none is named.
std::optional<session::SessionWindow> pick_session_window(const std::vector<session::SessionWindow>& windows,
                                                          bool specific, std::uint64_t window,
                                                          const session::WaylandSession& session,
                                                          bool niri_active);
// The same over the session's listing of `pid` (blocking).
std::optional<session::SessionWindow> resolve_session_window(std::uint32_t pid, bool specific, std::uint64_t window);

// The application state an action recording stores: the snapshot of the
// action's window as compact JSON, or none when nothing was read.
std::optional<std::string> app_state_snapshot_json(std::optional<std::uint64_t> window, std::optional<std::uint64_t> pid,
                                                   std::uint64_t timeout_ms);
// The JSON text of a snapshot (for tests).
std::optional<std::string> app_state_json(const WindowSnapshot& s, std::uint32_t pid, std::uint64_t window,
                                          std::uint64_t timeout_ms);

}  // namespace kiv::platform::walk
