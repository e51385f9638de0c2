// A process as a test first saw it. Once a process is reaped its pid can be
// handed to another one within seconds (pid_max may be as low as 32768), so a
// test signals a process it did not start only while pid and start time
// still match.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kiv::testing {

struct SeenProcess {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
};

// The running (not zombie) process `pid`, or nothing.
std::optional<SeenProcess> see_process(pid_t pid);
// Whether that same process still runs.
bool still_running(const SeenProcess& seen);
// SIGKILL to the process group `seen` leads, only while it still runs.
void kill_group_if_running(const SeenProcess& seen);

}  // namespace kiv::testing
