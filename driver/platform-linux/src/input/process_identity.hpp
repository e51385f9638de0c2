// Who this process is, in a form another process of the same machine can
// check (boot, PID namespace and user, plus pid and start time, so a reused
// pid is told apart), and whether the desktop is KDE Plasma on X11.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/error.hpp"

namespace kiv::platform::input {

struct ProcessIdentity {
  std::array<std::uint8_t, 16> scope_digest{};
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
};

Result<ProcessIdentity> process_identity();

// The start time of a process; `not_found` is set when its stat file is gone.
Result<std::uint64_t> pid_start_time(std::uint32_t pid, bool* not_found = nullptr);

bool desktop_names_kde(const char* variable);
bool is_kde_plasma_x11_session();

// Base64 with the URL-safe alphabet and no padding.
std::string base64url(const std::uint8_t* data, std::size_t size);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kiv::platform::input
