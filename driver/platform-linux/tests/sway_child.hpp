// Tests that must talk to sway as sway's own user run one of their tests
// again in a child process of this binary: the sway session's environment,
// stdin from /dev/null, stdout and stderr collected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compositor/sway_ipc.hpp"

namespace kiv::platform::test {

// Runs `--gtest_filter=<test>` of this binary with WAYLAND_DISPLAY, SWAYSOCK,
// XDG_RUNTIME_DIR, native Wayland input switched on, PATH and HOME, plus
// `extra_env` ("NAME=value"); as sway's user unless `as_sway_user` is false.
// Returns the exit status (128 + signal when killed) and the output.
std::pair<int, std::string> run_self_in_sway_session(const std::string& test, std::vector<std::string> extra_env,
                                                     bool as_sway_user = true);

// The window sway shows for `pid` (the first with a size), waiting up to
// 10 s for it to appear; its container id alone.
std::optional<compositor::SwayWindow> sway_window_of(pid_t pid);
std::optional<std::uint64_t> sway_container_of(pid_t pid);

}  // namespace kiv::platform::test
