#include "kiv/core/browser/perception_worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::core {

ChildCommand perception_worker_command(std::string program, const std::string& private_dir) {
  ChildCommand c;
  c.program = std::move(program);
  // Only the temporary-folder variables: the worker writes its temporary
  // files nowhere but its private folder and sees nothing of the driver's
  // environment.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) c.environment.emplace_back(name, private_dir);
  c.pipe_stdin = true;
  c.pipe_stdout = true;
  c.stderr_to_null = true;
  return c;
}

Expected<ContainedChild, std::string> start_child_command(const ChildCommand& command, int* os_error) {
  if (os_error != nullptr) *os_error = 0;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  if ((command.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (command.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    if (os_error != nullptr) *os_error = e;
    return unexpected(std::string(std::strerror(e)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (command.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (command.stderr_to_null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (command.working_directory) posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : command.environment) env_text.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // The program is a path: with no PATH in the child there is nothing to
  // look it up in.
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    if (os_error != nullptr) *os_error = rc;
    return unexpected(std::string(std::strerror(rc)));
  }
  ContainedChild child;
  child.pid = pid;
  child.kill_target = -pid;
  if (command.pipe_stdin) {
    ::close(in[0]);
    child.stdin_fd = in[1];
  }
  if (command.pipe_stdout) {
    ::close(out[1]);
    child.stdout_fd = out[0];
  }
  return child;
}

}  // namespace kiv::core
