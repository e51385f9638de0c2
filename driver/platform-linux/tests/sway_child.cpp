#include "sway_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kiv/testing/desktop.hpp"

namespace kiv::platform::test {

std::pair<int, std::string> run_self_in_sway_session(const std::string& test, std::vector<std::string> extra_env,
                                                     bool as_sway_user) {
  auto& desk = kiv::testing::shared_desktop();
  std::vector<std::string> env = {"WAYLAND_DISPLAY=" + desk.wayland_display(), "SWAYSOCK=" + desk.swaysock(),
                                  "XDG_RUNTIME_DIR=" + desk.sway_runtime_dir(), "KIV_DRIVER_RS_ENABLE_WAYLAND=1",
                                  "PATH=/usr/bin:/bin", "HOME=/tmp"};
  for (auto& e : extra_env) env.push_back(std::move(e));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, "no /proc/self/exe"};
  std::string exe(self, static_cast<std::size_t>(n));
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const uid_t uid = desk.sway_uid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {-1, "fork failed"};
  }
  if (child == 0) {
    // Only system calls between fork and exec.
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (as_sway_user &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(120);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(121);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

std::optional<compositor::SwayWindow> sway_window_of(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (auto windows = compositor::sway_windows(compositor::Clock::now() + std::chrono::seconds(1)))
      for (const auto& w : *windows)
        if (w.pid == pid && w.width > 0) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sway_container_of(pid_t pid) {
  auto w = sway_window_of(pid);
  if (!w) return std::nullopt;
  return static_cast<std::uint64_t>(w->id);
}

}  // namespace kiv::platform::test
