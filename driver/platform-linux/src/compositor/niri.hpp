// niri's window list over its IPC socket ($NIRI_SOCKET): one JSON request
// line and one JSON reply line per connection, after the same-user peer proof.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "compositor/peer.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

struct NiriWindow {
  std::uint64_t id = 0;
  std::string title;
  std::string app_id;
  std::optional<std::int32_t> pid;
  std::optional<std::uint64_t> workspace_id;
  std::optional<std::pair<std::int32_t, std::int32_t>> window_size;
  // Where niri shows the window (top-left corner, logical desktop
  // coordinates); none when it is not on an output now.
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  // When niri last focused the window (seconds, nanoseconds); none when
  // niri does not say.
  std::optional<std::pair<std::int64_t, std::uint32_t>> focus_timestamp;
};

// One request (a JSON value: "\"FocusedWindow\"" or an action object) on a
// connection of its own after the peer proof: the reply's "Ok" value under
// `key` (the whole "Ok" value when `key` is empty), or niri's refusal.
Result<nlohmann::json> niri_request(const std::string& request, const std::string& key, Clock::time_point deadline);

// The window list (one "Windows" request) within 1 s; an error for
// duplicate ids.
Result<std::vector<NiriWindow>> niri_windows();
// The window with `id` from a fresh layout snapshot (windows, workspaces,
// outputs) with its position, within 1 s.
Result<NiriWindow> niri_lookup_window(std::uint64_t id);
std::vector<const NiriWindow*> niri_windows_of_pid(const std::vector<NiriWindow>& windows, std::uint32_t pid);
// The process's only window, none when unreadable, absent or several.
std::optional<NiriWindow> unique_niri_window_of_pid(std::uint32_t pid);

// The windows of a Windows reply; positions from the workspaces and outputs
// replies when given (exposed for tests).
Result<std::vector<NiriWindow>> parse_niri_snapshot(const std::string& windows_reply,
                                                    const std::optional<std::string>& workspaces_reply,
                                                    const std::optional<std::string>& outputs_reply);

// niri's pointer space: the box around its outputs' logical rectangles.
struct NiriPointerSpace {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const NiriPointerSpace&) const = default;
};
// "(x, y, width, height)".
std::string describe_pointer_space(const NiriPointerSpace& space);
// Read from a fresh Outputs reply within 0.5 s (never past the action's
// deadline); an error when niri has no output with a logical place.
Result<NiriPointerSpace> read_niri_pointer_space();
// The same from an Outputs reply (exposed for tests).
Result<NiriPointerSpace> niri_pointer_space_of(const nlohmann::json& outputs);

// Whether the niri input paths apply: a native Wayland session (not the
// driver's own compositor) whose niri IPC answers.
bool wayland_native_input_active();
// Forgets remembered connection outcomes (tests).
void reset_niri_connection_memory_for_tests();

}  // namespace kiv::platform::compositor
