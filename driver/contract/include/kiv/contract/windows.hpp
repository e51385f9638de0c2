// Window records of the tool contract: what the driver observes of a native
// window (its frame, its addressable element rows and its display-only rows),
// the window-state request and result, and the window and application
// listings.
//
// The output records are read back from a tool's JSON result by the output
// checks declared at the end; producers write the rows key by key and leave
// out what they do not know, except `pid` and `z_index` of `WindowInfo`,
// which are required and written as null when unavailable.
//
// `get_window_state` reads its arguments key by key, leniently, with the
// driver's own messages: `GetWindowStateInput` is its published schema only,
// and the functions under "Window-state request" are the reading rules that
// the call pipeline and the tool share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/contract/record.hpp"

namespace kiv::contract {

// ---------------------------------------------------------------------------
// Observation records

// The frame of a native window: origin and size.
struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  KIV_RECORD(WindowBounds);
};

// The rectangle of one row of a window's accessibility walk. The size keys
// are `w` and `h`.
struct ElementFrame {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  KIV_RECORD(ElementFrame);
};

// A display-only row of the walk: readable content with no action handle.
// `parent_index` names the nearest row of `elements` above it.
struct WindowObservation {
  std::string role;
  std::uint32_t depth = 0;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<ElementFrame> frame;
  std::optional<std::uint64_t> parent_index;
  std::optional<bool> in_web_content;
  KIV_RECORD(WindowObservation);
};

// One application-defined action of an element.
struct ElementCustomAction {
  std::string name;
  std::string raw;
  KIV_RECORD(ElementCustomAction);
};

// One addressable row of a window-state read. `element_index` is unique in
// one result and keeps its value from the unfiltered snapshot.
struct WindowElement {
  std::uint64_t element_index = 0;
  std::string role;
  std::uint32_t depth = 0;
  std::optional<std::string> element_token;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<std::string> value_description;
  std::optional<bool> enabled;
  std::optional<bool> selected;
  std::optional<bool> is_password;
  std::optional<bool> in_web_content;
  std::optional<std::vector<std::string>> actions;
  std::optional<std::vector<ElementCustomAction>> custom_actions;
  std::optional<std::uint64_t> parent_index;
  std::optional<ElementFrame> frame;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::string> url;
  KIV_RECORD(WindowElement);
};

// ---------------------------------------------------------------------------
// Window-state request

enum class TreeFormat { markdown, elements, both };
KIV_ENUM(TreeFormat, "markdown", "elements", "both")

// The arguments of `get_window_state`. Every optional field keeps its
// absence, because several defaults depend on it.
struct GetWindowStateInput {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::string> session;
  std::optional<std::string> query;
  std::optional<bool> include_accessibility_tree;
  std::optional<bool> include_screenshot;
  std::optional<std::string> screenshot_out_file;
  std::optional<std::uint64_t> max_elements;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_dimension;
  std::optional<std::uint32_t> max_image_dimension;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<TreeFormat> tree_format;
  std::optional<std::string> since;
  std::optional<bool> verbose;
  std::optional<bool> full_output;
  KIV_RECORD(GetWindowStateInput);
};

// A refused window-state request: the caller's message and, where the
// refusal has one, its code (empty otherwise).
struct WindowStateRefusal {
  std::string message;
  std::string code;
  friend bool operator==(const WindowStateRefusal&, const WindowStateRefusal&) = default;
};

// How a read presents what it observed.
struct WindowStateViewOptions {
  std::optional<std::string> since;  // baseline snapshot_id, trimmed
  bool verbose = false;
  bool full_output = false;
  bool include_accessibility_tree = true;
  TreeFormat tree_format = TreeFormat::markdown;
  friend bool operator==(const WindowStateViewOptions&, const WindowStateViewOptions&) = default;
};

// Reads `full_output`, `tree_format`, `since`, `verbose` and
// `include_accessibility_tree`. Only a bad `tree_format` (checked first) or a
// `since` that is not a string is refused; arguments that are not an object
// give every default.
Expected<WindowStateViewOptions, WindowStateRefusal> read_window_state_view_options(const Json& args);

// `window_id` when it is a non-negative integer; otherwise the tool chooses a
// window of the process itself.
std::optional<std::uint64_t> window_state_window_id(const Json& args);
// `include_screenshot` when it is a boolean; unset counts as not false.
std::optional<bool> window_state_include_screenshot(const Json& args);
// `query` and `screenshot_out_file` when they are strings.
std::optional<std::string> window_state_query(const Json& args);
std::optional<std::string> window_state_screenshot_out_file(const Json& args);

// Node budget of the walk. `saved` is the saved
// `get_window_state.max_elements`; `observation_only` marks an internal
// observation-only read.
std::uint64_t window_state_element_budget(bool full_output, const Json& args, std::optional<std::uint64_t> saved,
                                          bool observation_only);
// Depth cap of the walk; nullopt means no cap. `saved` is the saved
// `get_window_state.max_depth`.
std::optional<std::uint64_t> window_state_depth_cap(bool full_output, const Json& args,
                                                    std::optional<std::uint64_t> saved, bool observation_only);
// Walk budget in milliseconds, 100 to 120000. `has_earlier_read`: the session
// already holds a read of this window.
std::uint64_t window_state_timeout_ms(const Json& args, bool has_earlier_read);
// `max_image_dimension`: nullopt when absent (keep the configured ceiling),
// 0 for native resolution. Anything but an integer from 0 through 4294967295
// is refused with the code "invalid_arguments".
Expected<std::optional<std::uint32_t>, WindowStateRefusal> read_max_image_dimension(const Json& args);
// The older long-edge cap `max_dimension`: a non-negative integer, 0 read as
// 1, larger than 32 bits read as the 32-bit maximum; any other value is
// absent.
std::optional<std::uint32_t> window_state_max_dimension(const Json& args);
// The refusal of a read that asks for neither the tree nor a picture.
std::optional<WindowStateRefusal> nothing_to_return(bool include_accessibility_tree,
                                                    std::optional<bool> include_screenshot,
                                                    bool has_screenshot_out_file);

// ---------------------------------------------------------------------------
// Window-state result

struct WindowStateOutput {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> tree_markdown;
  std::optional<std::vector<WindowElement>> elements;
  std::optional<std::vector<WindowObservation>> observations;
  std::optional<bool> observations_truncated;
  std::optional<std::uint64_t> element_count;
  std::optional<std::uint64_t> total_element_count;
  std::optional<std::uint64_t> returned_element_count;
  std::optional<std::uint64_t> filtered_element_count;
  std::optional<bool> elements_complete;
  std::optional<bool> degraded;
  std::optional<std::string> degraded_reason;
  std::optional<bool> truncated;
  std::optional<std::string> truncation_reason;
  std::optional<std::string> truncation_hint;
  std::optional<std::string> tree_format;
  std::optional<std::string> since;
  std::optional<std::string> since_status;
  std::optional<std::string> tree_diff;
  std::optional<std::uint32_t> screenshot_width;
  std::optional<std::uint32_t> screenshot_height;
  std::optional<double> screenshot_scale;
  std::optional<std::string> screenshot_mime_type;
  std::optional<std::string> screenshot_file_path;
  std::optional<bool> screenshot_frame_valid;
  std::optional<WindowBounds> window_bounds;
  KIV_RECORD(WindowStateOutput);
};

// The output check of `get_window_state`: nothing, or the reader's message
// or the first broken consistency rule.
ReadError check_window_state_output(const Json& value);

// ---------------------------------------------------------------------------
// Window and application listings

struct ListWindowsInput {
  std::optional<std::uint32_t> pid;
  std::optional<bool> on_screen_only;
  KIV_RECORD(ListWindowsInput);
};

struct ListAppsInput {
  KIV_RECORD(ListAppsInput);
};

// One native window. `pid` and `z_index` are required but null when the
// producer cannot observe them.
struct WindowInfo {
  std::uint64_t window_id = 0;
  std::optional<std::uint32_t> pid;
  std::string app_name;
  std::string title;
  WindowBounds bounds;
  bool is_on_screen = false;
  std::optional<std::int64_t> z_index;
  std::optional<std::int32_t> layer;
  std::optional<bool> minimized;
  std::optional<std::uint64_t> current_space_id;
  std::optional<bool> on_current_space;
  std::optional<std::vector<std::uint64_t>> space_ids;
  std::optional<std::string> kind;
  KIV_RECORD(WindowInfo);
};

struct ListWindowsOutput {
  std::vector<WindowInfo> windows;
  std::optional<std::uint64_t> current_space_id;
  KIV_RECORD(ListWindowsOutput);
};

struct AppInfo {
  std::uint32_t pid = 0;
  std::string name;
  bool running = false;
  bool active = false;
  std::optional<std::string> bundle_id;
  std::optional<std::string> launch_path;
  std::optional<std::string> kind;
  std::optional<std::string> last_used;
  KIV_RECORD(AppInfo);
};

struct ListAppsOutput {
  std::vector<AppInfo> apps;
  KIV_RECORD(ListAppsOutput);
};

// The output checks of `list_windows` and `list_apps`.
ReadError check_list_windows_output(const Json& value);
ReadError check_list_apps_output(const Json& value);

}  // namespace kiv::contract
