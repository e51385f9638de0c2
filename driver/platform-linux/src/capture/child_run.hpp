// Runs a helper program (ImageMagick import, grim) for its standard output.
//
// The driver's standard input is its MCP channel, so the child reads
// /dev/null; it gets only the environment variables it needs, runs in a
// process group of its own, and is killed (the whole group) and reaped when
// its deadline passes. Nothing is left running when the call returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::capture {

struct ChildOutcome {
  enum class End { exited, signalled, timed_out, spawn_failed } end = End::exited;
  int code = 0;    // exit code, or the signal number
  std::string out;
  std::string err;  // standard error, or the start failure's text
};

// `keep_env`: the names of the variables passed through from this process
// (PATH is always passed).
ChildOutcome run_child(const std::vector<std::string>& argv, const std::vector<std::string>& keep_env,
                       std::chrono::milliseconds deadline, std::size_t max_output = 256u << 20);

// "exit status: 1" or "signal: 9 (SIGKILL)".
std::string describe_exit(const ChildOutcome& outcome);
// Standard error as text: invalid UTF-8 replaced, trimmed, first 512 characters.
std::string stderr_excerpt(const std::string& err);

}  // namespace kiv::platform::capture
