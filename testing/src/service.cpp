#include "service.hpp"

#include "kiv/testing/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kiv::testing::detail {

namespace {

struct StatFields {
  char state = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;
};

std::optional<StatFields> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  char* close = std::strrchr(buf, ')');
  if (close == nullptr) return std::nullopt;
  StatFields f;
  int ppid = 0, pgrp = 0, session = 0;
  char state = 0;
  unsigned long long start_time = 0;
  if (std::sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &ppid, &pgrp, &session, &start_time) != 5)
    return std::nullopt;
  f.start_time = start_time;
  f.state = state;
  f.pgrp = pgrp;
  f.session = session;
  return f;
}

bool is_dead_state(char s) { return s == 0 || s == 'Z' || s == 'X' || s == 'x'; }

}  // namespace

char process_state(pid_t pid) {
  auto f = read_stat(pid);
  return f ? f->state : 0;
}

std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    auto f = read_stat(static_cast<pid_t>(pid));
    if (f && f->session == sid && !is_dead_state(f->state)) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

Service::~Service() { stop(); }

bool Service::start(const ServiceSpec& spec, std::string* error) {
  name_ = spec.name;
  log_path_ = spec.log_path;
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded parent.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int log_fd = ::open(spec.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    *error = "cannot open log " + spec.log_path + ": " + std::strerror(errno);
    return false;
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int in_fd = spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd;
  // (child fd, parent fd) in the order they are installed.
  std::vector<std::pair<int, int>> plan = {{0, in_fd}, {1, log_fd}, {2, log_fd}};
  for (const auto& p : spec.extra_fds) plan.push_back(p);
  int highest = 2;
  for (const auto& p : plan) highest = std::max(highest, p.first);
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  const bool drop = spec.uid.has_value();
  const uid_t uid = spec.uid.value_or(0);
  const gid_t gid = spec.gid.value_or(0);

  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork failed: ") + std::strerror(errno);
    ::close(log_fd);
    ::close(null_fd);
    return false;
  }
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    // Move every source fd above the targets first, so no dup2 overwrites a
    // source that a later step still needs.
    std::pair<int, int> moved[32];
    std::size_t count = std::min<std::size_t>(plan.size(), 32);
    for (std::size_t i = 0; i < count; ++i) {
      moved[i].first = plan[i].first;
      moved[i].second = ::fcntl(plan[i].second, F_DUPFD, highest + 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
      ::dup2(moved[i].second, moved[i].first);
    }
    ::close_range(static_cast<unsigned>(highest) + 1, ~0u, 0);
    if (drop) {
      gid_t groups[1] = {gid};
      if (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        const char msg[] = "service: cannot drop privileges\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(126);
      }
    }
    // The parent-death signal survives exec but not a change of user, so it
    // is set after the drop: a test binary that dies takes its services along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    const char msg[] = "service: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  pid_ = pid;
  reaped_ = false;
  return true;
}

bool Service::reap(bool block) {
  if (pid_ <= 0 || reaped_) return reaped_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  } else if (r < 0 && errno == ECHILD) {
    reaped_ = true;  // not our child any more; nothing to reap
  }
  return reaped_;
}

bool Service::alive() {
  if (pid_ <= 0) return false;
  if (reap(false)) return false;
  return !is_dead_state(process_state(pid_));
}

std::string Service::exit_description() {
  if (pid_ <= 0) return "not started";
  if (!reap(false)) return alive() ? "running" : "ended";
  if (WIFEXITED(status_)) return "exited with " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
  return "ended";
}

void Service::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Service::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  auto gone = [this] {
    bool leader_gone = !alive();
    return leader_gone && session_members(pid_).empty();
  };
  auto send = [this](int sig) {
    if (!reaped_) ::kill(-pid_, sig);  // the group; pid == pgid after setsid
    for (pid_t member : session_members(pid_)) ::kill(member, sig);
  };
  auto wait_until_gone = [&](std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!gone()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  if (!gone()) {
    send(SIGTERM);
    if (!wait_until_gone(grace)) {
      send(SIGKILL);
      wait_until_gone(std::chrono::milliseconds(3000));
    }
  }
  // A zombie leader is ours to reap.
  if (!reaped_ && process_state(pid_) == 'Z') reap(true);
  reap(false);
}

std::optional<std::string> read_line(int fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms + 1, 60000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) continue;
    char chunk[512];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string tail_file(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(no log at " + path + ")";
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (text.size() > max_bytes) text = "..." + text.substr(text.size() - max_bytes);
  if (text.empty()) text = "(log " + path + " is empty)";
  return text;
}

}  // namespace kiv::testing::detail

namespace kiv::testing {

std::optional<SeenProcess> see_process(pid_t pid) {
  if (pid < 2) return std::nullopt;
  auto f = detail::read_stat(pid);
  if (!f || detail::is_dead_state(f->state)) return std::nullopt;
  return SeenProcess{pid, f->start_time};
}

bool still_running(const SeenProcess& seen) {
  auto f = detail::read_stat(seen.pid);
  return f && f->start_time == seen.start_time && !detail::is_dead_state(f->state);
}

void kill_group_if_running(const SeenProcess& seen) {
  if (still_running(seen)) ::kill(-seen.pid, SIGKILL);
}

}  // namespace kiv::testing
