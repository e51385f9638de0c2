#include "capture/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv::platform::capture {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "unknown";
}

}  // namespace

ChildOutcome run_child(const std::vector<std::string>& argv, const std::vector<std::string>& keep_env,
                       std::chrono::milliseconds deadline, std::size_t max_output) {
  ChildOutcome result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.end = ChildOutcome::End::spawn_failed;
    result.err = std::strerror(errno);
    return result;
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.end = ChildOutcome::End::spawn_failed;
    result.err = std::strerror(errno);
    return result;
  }
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  std::vector<std::string> env_store;
  auto keep = [&](const std::string& name) {
    if (const char* v = std::getenv(name.c_str())) env_store.push_back(name + "=" + v);
  };
  keep("PATH");
  for (const auto& n : keep_env)
    if (n != "PATH") keep(n);
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Temporarily point PATH lookup at our PATH: posix_spawnp searches the
  // caller's PATH, which is the one passed to the child.
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    result.end = ChildOutcome::End::spawn_failed;
    result.err = std::strerror(rc);
    return result;
  }

  const auto until = std::chrono::steady_clock::now() + deadline;
  bool timed_out = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int p = ::poll(fds, n, static_cast<int>(std::max<long>(1, left.count())));
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) break;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& sink = fds[i].fd == out_r.fd ? result.out : result.err;
      ssize_t got = ::read(which.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        which.reset();
        continue;
      }
      if (sink.size() + static_cast<std::size_t>(got) > max_output) {
        // A runaway child: stop it like a late one.
        timed_out = true;
        break;
      }
      sink.append(buf, static_cast<std::size_t>(got));
    }
    if (timed_out) break;
  }
  if (timed_out) ::kill(-pid, SIGKILL);
  // Wait for the exit without reaping: the unreaped child keeps its group id
  // from being handed to anyone else while what it left in the group goes.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    result.end = ChildOutcome::End::timed_out;
  } else if (WIFSIGNALED(status)) {
    result.end = ChildOutcome::End::signalled;
    result.code = WTERMSIG(status);
  } else {
    result.end = ChildOutcome::End::exited;
    result.code = WEXITSTATUS(status);
  }
  return result;
}

std::string describe_exit(const ChildOutcome& o) {
  if (o.end == ChildOutcome::End::signalled) return "signal: " + std::to_string(o.code) + " (" + signal_name(o.code) + ")";
  return "exit status: " + std::to_string(o.code);
}

std::string stderr_excerpt(const std::string& err) {
  // Decode UTF-8, replacing each invalid sequence with U+FFFD.
  std::u32string chars;
  for (std::size_t i = 0; i < err.size();) {
    const auto c = static_cast<unsigned char>(err[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= err.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(err[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      chars.push_back(0xFFFD);
      ++i;
      continue;
    }
    chars.push_back(cp);
    i += len;
  }
  auto is_space = [](char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = chars.size();
  while (b < e && is_space(chars[b])) ++b;
  while (e > b && is_space(chars[e - 1])) --e;
  e = std::min(e, b + 512);
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    char32_t cp = chars[i];
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000)
      out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    else
      out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return out;
}

}  // namespace kiv::platform::capture
