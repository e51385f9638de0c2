// The command that starts the perception worker: the program alone in an
// environment holding only the temporary-folder variables (all pointing at
// the worker's private folder), input and output on pipes for the client's
// framed exchange, error output discarded. The caller adds the worker's
// arguments and its working folder, then starts it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/core/service/contained_child.hpp"

namespace kiv::core {

struct ChildCommand {
  std::string program;
  std::vector<std::string> arguments;
  // The whole environment of the child; nothing is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> working_directory;
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool stderr_to_null = false;
};

ChildCommand perception_worker_command(std::string program, const std::string& private_dir);

// Starts the command in its own process group; the record owns the child.
// On failure `os_error`, when given, receives the error number (0: none).
Expected<ContainedChild, std::string> start_child_command(const ChildCommand& command, int* os_error = nullptr);

}  // namespace kiv::core
