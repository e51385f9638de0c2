// A child process held by one owner: its pid, the pipes to its standard
// streams, a forced-stop mark with the target SIGKILL goes to when the mark
// is acted on, and whether releasing the record kills and reaps the child.
//
// The owner stops and reaps its child itself (wait_contained_child or
// release_contained_child); nothing here stops processes by name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"

namespace kiv::core {

struct ContainedChild {
  pid_t pid = -1;
  // -1 once closed or never opened.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool forced_stop = false;
  // What SIGKILL goes to when the forced-stop mark is acted on: a pid, or a
  // negative process-group id.
  pid_t kill_target = -1;
  bool kill_and_reap_on_release = true;
  bool reaped = false;
};

// How a reaped child ended.
struct ChildExit {
  std::optional<int> code;
  int signal = 0;
  bool core_dumped = false;
  bool success() const { return code && *code == 0; }
};
// "code 1", or "signal: 9 (SIGKILL)" (with " (core dumped)" when a core was
// written).
std::string describe_child_exit(const ChildExit& exit);

// Whether the process has exited, without reaping it (waitid with WNOWAIT);
// with block false the call returns at once. Interrupted waits are retried.
Expected<bool, std::string> poll_child_exit(pid_t pid, bool block);

// Whether the child has ended, reaping it when it has (non-blocking).
Expected<std::optional<ChildExit>, std::string> try_reap_child(ContainedChild& child);

// Acts on a set forced-stop mark without blocking or reaping: a failed check
// clears it; a child that has exited clears it and SIGKILL goes to the kill
// target; a running child keeps it.
void settle_forced_stop(ContainedChild& child);

// Closes the child's input, acts on the forced-stop mark, then waits for the
// child and reaps it.
Expected<ChildExit, std::string> wait_contained_child(ContainedChild& child);

// Clears the forced-stop mark (SIGKILL to the kill target when it was set);
// with the kill-and-reap flag, a child still running is killed and reaped.
// Closes every descriptor the record still holds. Errors are ignored.
void release_contained_child(ContainedChild& child);

// Writes the bytes to a pipe or socket, continuing after partial and
// interrupted writes, without letting SIGPIPE end the process. The number of
// bytes written, or the first error (a write of zero bytes ends the writing).
struct WriteOutcome {
  std::size_t written = 0;
  int error = 0;  // errno of the failed write; 0 when everything was written
  bool zero_write = false;
};
WriteOutcome write_all_no_sigpipe(int fd, const char* data, std::size_t size);

// Starts `argv[0]` (looked up in PATH) with pipes for the chosen standard
// streams (the others inherit the parent's), in a process group of its own
// whose id is the kill target. Descriptors are close-on-exec in the parent.
Expected<ContainedChild, std::string> spawn_contained_child(const std::vector<std::string>& argv, bool pipe_stdin,
                                                            bool pipe_stdout, bool pipe_stderr);

}  // namespace kiv::core
