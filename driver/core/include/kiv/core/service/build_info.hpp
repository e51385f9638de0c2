// The identity of the driver build that answers: its version, the source
// revision it was built from and the digest of the running executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"

namespace kiv::core {

// The driver's version, shared by the build information, the MCP
// initialize result, the health report and the skill front matter.
inline constexpr std::string_view kDriverVersion = "0.73.1";

struct BuildInfo {
  std::string version;
  // The source revision fixed at build time (KIV_GIT_SHA); empty when the
  // build supplies none.
  std::string git_sha;
  // SHA-256 of the running executable, 64 lower-case hex digits; empty when
  // the file cannot be read.
  std::string exe_sha256;
  bool operator==(const BuildInfo&) const = default;
};

// Hashes /proc/self/exe once per process (64 KiB reads); later calls give
// the same outcome, "unavailable" (none) included.
std::optional<std::string> executable_sha256();

// The file digest behind executable_sha256, for any path: none when the file
// cannot be opened or a read fails.
std::optional<std::string> file_sha256(const std::string& path);

BuildInfo build_info();

// {"version", "git_sha", "exe_sha256"} in that order.
Json build_info_json(const BuildInfo& info);

}  // namespace kiv::core
