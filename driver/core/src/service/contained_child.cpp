#include "kiv/core/service/contained_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kiv::core {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ChildExit exit_of(int status) {
  ChildExit e;
  if (WIFEXITED(status)) {
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
    e.core_dumped = WCOREDUMP(status);
  }
  return e;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

}  // namespace

std::string describe_child_exit(const ChildExit& exit) {
  if (exit.code) return "code " + std::to_string(*exit.code);
  std::string out = "signal: " + std::to_string(exit.signal);
  if (const char* name = signal_name(exit.signal)) out += std::string(" (") + name + ")";
  if (exit.core_dumped) out += " (core dumped)";
  return out;
}

void settle_forced_stop(ContainedChild& child) {
  if (!child.forced_stop) return;
  auto exited = poll_child_exit(child.pid, false);
  if (!exited) {
    child.forced_stop = false;
  } else if (*exited) {
    child.forced_stop = false;
    ::kill(child.kill_target, SIGKILL);
  }
}

Expected<bool, std::string> poll_child_exit(pid_t pid, bool block) {
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid != 0;
    if (errno == EINTR) continue;
    return unexpected(errno_text(errno));
  }
}

Expected<std::optional<ChildExit>, std::string> try_reap_child(ContainedChild& child) {
  if (child.reaped) return std::optional<ChildExit>(ChildExit{0, 0, false});
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      child.reaped = true;
      return std::optional<ChildExit>(exit_of(status));
    }
    if (r == 0) return std::optional<ChildExit>();
    if (errno == EINTR) continue;
    return unexpected(errno_text(errno));
  }
}

Expected<ChildExit, std::string> wait_contained_child(ContainedChild& child) {
  close_fd(child.stdin_fd);
  if (child.forced_stop) {
    auto exited = poll_child_exit(child.pid, true);
    child.forced_stop = false;
    if (exited) ::kill(child.kill_target, SIGKILL);
  }
  if (child.reaped) return ChildExit{0, 0, false};
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, 0);
    if (r == child.pid) {
      child.reaped = true;
      return exit_of(status);
    }
    if (errno == EINTR) continue;
    return unexpected(errno_text(errno));
  }
}

void release_contained_child(ContainedChild& child) {
  if (child.pid > 0) {
    if (child.forced_stop) {
      child.forced_stop = false;
      ::kill(child.kill_target, SIGKILL);
    }
    if (child.kill_and_reap_on_release && !child.reaped) {
      auto done = try_reap_child(child);
      if (done && !*done) {
        ::kill(child.pid, SIGKILL);
        close_fd(child.stdin_fd);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.reaped = true;
      }
    }
  }
  close_fd(child.stdin_fd);
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
}

WriteOutcome write_all_no_sigpipe(int fd, const char* data, std::size_t size) {
  WriteOutcome out;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  while (out.written < size) {
    ssize_t n = ::write(fd, data + out.written, size - out.written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      if (out.error == EPIPE) {
        // Consume the SIGPIPE this thread just raised before unblocking.
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);
      }
      break;
    }
    if (n == 0) {
      out.zero_write = true;
      break;
    }
    out.written += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return out;
}

Expected<ContainedChild, std::string> spawn_contained_child(const std::vector<std::string>& argv, bool pipe_stdin,
                                                            bool pipe_stdout, bool pipe_stderr) {
  if (argv.empty()) return unexpected(std::string("no program to start"));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  if ((pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return unexpected(errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (pipe_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return unexpected(errno_text(rc));
  }
  ContainedChild child;
  child.pid = pid;
  child.kill_target = -pid;
  if (pipe_stdin) {
    ::close(in[0]);
    child.stdin_fd = in[1];
  }
  if (pipe_stdout) {
    ::close(out[1]);
    child.stdout_fd = out[0];
  }
  if (pipe_stderr) {
    ::close(err[1]);
    child.stderr_fd = err[0];
  }
  return child;
}

}  // namespace kiv::core
