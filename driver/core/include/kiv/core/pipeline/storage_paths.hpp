// Where the driver keeps its files, derived from the environment alone:
// the daemon's socket, pid and lock files under the cache directory, the
// state directory, the computer history, the home root with config.json, the
// telemetry home and the skills directory. Nothing is created or inspected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::core {

struct DriverPaths {
  std::string cache_dir;
  std::string state_dir;
  std::string socket_file;
  std::string pid_file;
  std::string lock_file;
  std::string computer_history_dir;
  std::optional<std::string> user_home;
  std::optional<std::string> home_root;
  std::optional<std::string> driver_home;
  std::optional<std::string> config_file;
  std::optional<std::string> telemetry_home;
  std::optional<std::string> skills_dir;
};

// The paths for an application name ("kiv-driver" for the driver).
DriverPaths driver_paths(std::string_view app);

// One "/" between the parts unless the left is empty or ends with "/".
std::string join_path(std::string_view left, std::string_view right);

}  // namespace kiv::core
