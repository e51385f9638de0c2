// The driver's configuration file as the service surface sees it: where it
// lives, whether the script tool is switched on, and the writer that stores
// one top-level key while keeping every other key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

// The configuration file of the driver's storage paths
// ($HOME/.kiv-driver/config.json); none when no home is known. Computed
// afresh on every call.
std::optional<std::string> driver_config_path();

// Whether run_script is enabled: nothing when it is, else the switch that
// turned it off: "KIV_DRIVER_DISABLE_RUN_SCRIPT=1",
// "KIV_DRIVER_EXPERIMENTAL_SCRIPT=0", "\"disable_run_script\": true in
// config.json" or "\"experimental_script\": false in config.json". The
// environment is consulted before the file.
std::optional<std::string> run_script_switches();

// Stores `key` = `value` in the configuration file: an existing key keeps
// its place, a new one goes last; other keys are kept. The file is written
// with two-space indentation and no trailing line feed; its directory is
// created when missing. Nothing on success, else the failure text ("$HOME is
// not set", the system's error text, or, for a file that holds something
// other than a JSON object or null, a refusal that leaves it untouched).
std::optional<std::string> write_config_value(std::string_view key, Json value);

// The same, on an explicit path.
std::optional<std::string> write_config_value_at(const std::string& path, std::string_view key, Json value);

}  // namespace kiv::core
