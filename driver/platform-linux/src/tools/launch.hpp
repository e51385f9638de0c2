// Starting programs for launch_app: the launch body (a command, a name
// resolved through the installed applications, or URLs and paths handed to
// xdg-open), the reaping of every started child, and the wait for the
// windows a launch produced.
//
// Children never share the driver's standard streams (they carry MCP): they
// get /dev/null, a cleaned environment (plus the accessibility variables for
// programs started directly), a session of their own, and a reaper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::tools {

struct LaunchRequest {
  std::vector<std::string> urls;
  std::vector<std::string> additional_arguments;
  std::optional<std::string> launch_path;
  std::optional<std::string> name;
};

struct LaunchOutcome {
  std::string message;
  bool launched = false;
  std::uint32_t pid = 0;
  // What was started; pieces separated by NUL after a catalogue resolution
  // (display name, target, launcher).
  std::string launch_key;
};

Expected<LaunchOutcome, std::string> run_launch(const LaunchRequest& request);

// The environment every child gets: the desktop session's variables only.
std::vector<std::string> cleaned_child_environment(bool accessibility);

// Starts the program of `argv` (argv[0] looked up in PATH when it has no
// "/") with the accessibility environment and hands it to a reaper.
Expected<pid_t, std::string> spawn_with_accessibility(std::vector<std::string> argv,
                                                      const std::vector<std::string>& extra);

struct LaunchWindowOutcome {
  std::vector<session::SessionWindow> windows;
  bool running = true;
  std::uint32_t owner_pid = 0;
  bool handed_off = false;
};

struct LaunchWaitLimits {
  std::chrono::milliseconds running{20000};
  std::chrono::milliseconds exited{8000};
};
LaunchWindowOutcome wait_for_launch_window(const std::string& launch_key, const std::set<std::uint64_t>& baseline,
                                           std::uint32_t started_pid, LaunchWaitLimits limits = {});

// The key a launch_key piece is compared with application names by.
std::string launch_match_key(std::string_view piece);
// Whether a window's application name matches one of the launch_key's pieces.
bool launch_key_matches(const std::string& launch_key, std::string_view app_name);

}  // namespace kiv::platform::tools
