// Tests that must talk to sway as sway's own user run one of their tests
// again in a child process of this binary: the sway session's environment,
// stdin from /dev/null, stdout and stderr collected.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kiv::platform::test {

// Runs `--gtest_filter=<test>` of this binary with WAYLAND_DISPLAY, SWAYSOCK,
// XDG_RUNTIME_DIR, native Wayland input switched on, PATH and HOME, plus
// `extra_env` ("NAME=value"); as sway's user unless `as_sway_user` is false.
// Returns the exit status (128 + signal when killed) and the output.
std::pair<int, std::string> run_self_in_sway_session(const std::string& test, std::vector<std::string> extra_env,
                                                     bool as_sway_user = true);

}  // namespace kiv::platform::test
