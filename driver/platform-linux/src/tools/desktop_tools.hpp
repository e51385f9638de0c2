// Pieces the desktop tools (get_screen_size, get_desktop_state,
// get_accessibility_tree) share, and their pure parts that tests check.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::tools {

// The shortest decimal that reads back to the same value (1.0 as "1").
std::string shortest_number(double v);
// "{name} {w}x{h} on, at ({x},{y}) in the desktop frame", or the standby form.
std::string describe_monitor_line(const Json& monitor);
// The arguments without internal (underscore) keys; any other key than
// `allowed` is refused with the reader's message.
Expected<Json, std::string> read_known_arguments(const Json& args, std::initializer_list<std::string_view> allowed);
// "{tool}: invalid arguments: {detail}" with code invalid_arguments.
core::ToolResult invalid_arguments(std::string_view tool, const std::string& detail);

// get_desktop_state's text for the capture's windows and notes.
struct DesktopTextInput {
  std::uint32_t screenshot_width = 0, screenshot_height = 0, screen_width = 0, screen_height = 0;
  double frame_scale = 1;
  std::vector<session::SessionWindow> windows;
  std::optional<std::string> file_path;
  bool overlay_not_excluded = false;
  std::optional<std::string> overlay_reason;
  bool x11_windows_only = false;
};
std::string desktop_state_text(const DesktopTextInput& in);

// get_accessibility_tree's process list: pid, Name:, first cmdline argument.
struct ProcessEntry {
  std::string name;
  std::string command;
  std::uint32_t pid = 0;
};
std::vector<ProcessEntry> list_processes();
std::string accessibility_tree_text(const std::vector<ProcessEntry>& processes,
                                    const std::vector<session::SessionWindow>& windows);

}  // namespace kiv::platform::tools

namespace kiv::platform::tools {

// The last non-zero window origin seen per process, read by the
// accessibility layer when nothing else places a window.
void record_window_origins(const std::vector<session::SessionWindow>& windows);
std::optional<std::pair<std::int32_t, std::int32_t>> cached_window_origin(std::uint32_t pid);

}  // namespace kiv::platform::tools
