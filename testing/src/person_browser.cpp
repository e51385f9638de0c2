#include "kiv/testing/person_browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kiv/testing/chromium.hpp"

namespace fs = std::filesystem;

namespace kiv::testing {

PersonBrowser::~PersonBrowser() { stop(); }

bool PersonBrowser::start(const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::string& start_url, std::string* error) {
  char tmpl[] = "/tmp/kiv-person-browser-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *error = std::string("mkdtemp failed: ") + std::strerror(errno);
    return false;
  }
  root_ = tmpl;
  profile_dir_ = root_ + "/profile";
  fs::create_directories(profile_dir_);
  fs::create_directories(root_ + "/home");
  std::vector<std::string> args = {kChromiumBinary,
                                   "--no-sandbox",
                                   "--test-type",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-crash-reporter",
                                   "--disable-breakpad",
                                   "--password-store=basic",
                                   "--use-mock-keychain",
                                   "--force-renderer-accessibility",
                                   "--window-size=1000,760",
                                   "--user-data-dir=" + profile_dir_,
                                   start_url};
  std::vector<std::string> env = {"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                  "XDG_CONFIG_HOME=" + root_ + "/home/.config",
                                  "XDG_CACHE_HOME=" + root_ + "/home/.cache"};
  for (const auto& [name, value] : environment)
    if (name != "HOME") env.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::setsid();
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  pid_ = pid;
  return true;
}

void PersonBrowser::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    root_.clear();
  }
}

}  // namespace kiv::testing
