// Facts about a process read from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform::proc {

// /proc/<pid>/comm, trimmed; none when unreadable or empty.
std::optional<std::string> process_comm_name(std::uint32_t pid);

// The refusal text when the process runs with NO_AT_BRIDGE=1; none otherwise
// (also when its environment cannot be read).
std::optional<std::string> check_at_bridge_disabled(std::uint32_t pid);

// The process start time (field 22 of /proc/<pid>/stat), none when unreadable.
std::optional<std::uint64_t> proc_start_time(std::int32_t pid);

// True when one word of `text` (split at characters other than ASCII letters
// and digits, lower-cased) names a Chromium-family browser or Electron.
bool mentions_browser_name(std::string_view text);

// mentions_browser_name of the file name of /proc/<pid>/exe; false when the
// link cannot be read.
bool executable_mentions_browser(std::uint32_t pid);

// True for a browser web-app class or application id: the part before the
// first "-" mentions a browser and a later "-"-separated part is 32 letters
// from "a" to "p".
bool is_browser_web_app_id(std::string_view id);

}  // namespace kiv::platform::proc
