// The pieces of get_window_state below its tool object: which window of a
// process to read, the window's dialogs and popups, the element records and
// their screenshot frames, and the one blocking observation (walk, scan,
// screenshot) a call hands to the blocking pool.
//
// Everything here that talks to the X server opens its own connection and
// answers none or empty on failure; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/session_window.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {

using session::SessionWindow;

// ---- choosing and proving the window ----------------------------------------

struct WindowCandidate {
  std::optional<std::uint64_t> transient_for;
  std::string title;
  std::optional<std::string> app_name;
  std::uint64_t window_id = 0;
  bool is_on_screen = false;
};

struct WindowChoice {
  enum class Kind { found, none, ambiguous } kind = Kind::none;
  std::uint64_t window_id = 0;
  std::vector<WindowCandidate> candidates;
};

// The pid's open popup, else its in-use window, else its only window.
WindowChoice choose_window_for_pid(std::uint32_t pid);
// The window of the pid that is in use: on niri and Hyprland the one the
// compositor's focus history names; elsewhere focus, a transient dialog,
// the active window, then the largest.
std::optional<std::uint64_t> preferred_window_for_pid(std::uint64_t pid);
std::vector<WindowCandidate> window_candidates_for_pid(std::uint64_t pid);
// WM_TRANSIENT_FOR, none for a missing, zero or root value.
std::optional<std::uint64_t> x11_transient_for(std::uint64_t window);
// The pid's frontmost on-screen window containing the point (right and
// bottom edges excluded).
std::optional<std::uint64_t> window_of_pid_at_point(std::uint64_t pid, double x, double y);

// The window when it is a viewable override-redirect window of at least
// 2x2 pixels (a popup); none otherwise.
std::optional<x11::PopupWindow> read_x11_window_facts(std::uint64_t window);
std::optional<SessionWindow> resolve_window_record(std::optional<SessionWindow> listed,
                                                   const std::optional<x11::PopupWindow>& facts);
// Windows of other processes whose transient-for chain (at most 8 reads)
// reaches one of the pid's windows: file choosers and the like.
std::vector<SessionWindow> foreign_transient_windows(std::uint32_t pid);

// A leading "~/" replaced by $HOME; an error when HOME is unset or empty,
// so that a home path can never land at the root.
Expected<std::optional<std::string>, std::string> expand_home_path(const std::optional<std::string>& path);
std::string fallback_degraded_reason(const std::optional<std::string>& note);

// ---- dialogs and popups ---------------------------------------------------------

struct TargetBounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct RelatedWindows {
  AnyJson dialogs;  // arrays; null until the scan fills them
  AnyJson popups;
  std::optional<TargetBounds> target_bounds;
  bool overlaps_target = false;
};
RelatedWindows scan_related_windows(std::uint32_t pid, std::uint64_t window);
bool x11_window_is_modal(std::uint64_t window);
// Strict intersection; touching edges do not overlap.
bool rects_overlap(const TargetBounds& target, std::int32_t x, std::int32_t y, std::int64_t w, std::int64_t h);

// ---- element records ------------------------------------------------------------

Json element_record_json(const std::vector<WindowElement>& elements, std::optional<std::uint32_t> snapshot_key);
// Adds `screenshot_frame` to every record with a numeric frame.
void screenshot_frame_json(Json& records, double origin_x, double origin_y, double scale);
void map_screenshot_frames(Json& records, const TargetBounds& window, std::uint32_t screenshot_width,
                           std::uint32_t screenshot_height, double screenshot_scale);
Json scope_elements_to_popup(const Json& records, const TargetBounds& popup);
// Keeps the records whose element_index is a row of the projected text.
Json project_elements_to_tree(const Json& records, const std::string& tree_text);
// Display-only rows as the structured `observations`.
Json observations_json(const std::vector<WindowInfoRow>& rows, const std::optional<std::string>& tree_text);

// ---- the screenshot size --------------------------------------------------------

inline constexpr std::uint64_t kPixelBudget = 1150000;
// The one size both limits give: the long edge capped at `max_dimension`
// (0: no cap), then, unless the dimension was explicit, the area within the
// pixel budget.
std::pair<std::uint32_t, std::uint32_t> window_state_image_size(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t max_dimension, bool explicit_dimension);

// ---- the observation ------------------------------------------------------------

struct WindowStateRequest {
  std::optional<std::uint64_t> max_depth;
  std::optional<std::string> query;
  std::optional<std::string> screenshot_out_file;
  AnyJson call_arguments;
  std::chrono::milliseconds timeout{1000};
  std::shared_ptr<core::PlatformToolContext> context;
  std::uint64_t window_id = 0;
  std::uint64_t max_elements = 250;
  std::uint32_t pid = 0;
  std::uint32_t max_image_dimension = 0;
  bool include_accessibility_tree = true;
  bool capture_wanted = true;
  bool explicit_max_image_dimension = false;
  bool observation_only = false;
};

struct WindowScreenshot {
  std::optional<std::string> png_base64;
  std::optional<std::string> file_path;
  bool downscaled = false;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> capture_id;
};

struct ObservedWindowState {
  std::optional<WindowRead> walk;  // none when the tree was not asked for
  RelatedWindows related;
  std::optional<std::string> screenshot_error;
  std::optional<WindowScreenshot> screenshot;
  bool tree_window_identity_proven = false;
};

// Blocking. The walk is not filed; the caller files it once it knows the
// screenshot.
Expected<ObservedWindowState, std::string> observe_window_state(const WindowStateRequest& request);

// Writes `bytes` to `path` through a temporary file in the same directory
// and a rename; no symbolic link is followed on the way.
std::optional<std::string> write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kiv::platform::tools
