#include "kiv/testing/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kiv::testing {

namespace fs = std::filesystem;

Chromium::~Chromium() { stop(); }

int Chromium::take_pipe_read() {
  int fd = pipe_read_;
  pipe_read_ = -1;
  return fd;
}

int Chromium::take_pipe_write() {
  int fd = pipe_write_;
  pipe_write_ = -1;
  return fd;
}

bool Chromium::start(const ChromiumOptions& options, std::string* error) {
  char tmpl[] = "/tmp/kiv-chromium-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *error = std::string("mkdtemp failed: ") + std::strerror(errno);
    return false;
  }
  root_ = tmpl;
  profile_dir_ = root_ + "/profile";
  fs::create_directories(profile_dir_);
  fs::create_directories(root_ + "/home");

  const std::string binary = options.binary.empty() ? std::string(kChromiumBinary) : options.binary;
  std::vector<std::string> args = {binary,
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
                                   "--user-data-dir=" + profile_dir_};
  if (options.headless) args.push_back("--headless");
  if (!options.no_devtools) args.push_back(options.pipe ? "--remote-debugging-pipe" : "--remote-debugging-port=0");
  for (const auto& a : options.extra_args) args.push_back(a);
  args.push_back(options.start_url);
  std::vector<std::string> env = {"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                  "XDG_CONFIG_HOME=" + root_ + "/home/.config",
                                  "XDG_CACHE_HOME=" + root_ + "/home/.cache"};
  if (!options.display.empty()) env.push_back("DISPLAY=" + options.display);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Pipe mode: the browser reads commands on 3 and writes on 4.
  int to_browser[2] = {-1, -1}, from_browser[2] = {-1, -1};
  if (options.pipe && (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0)) {
    *error = std::string("pipe failed: ") + std::strerror(errno);
    return false;
  }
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
    if (options.pipe) {
      // Move both ends above 4 first so the dup2s below cannot clobber them.
      int r = ::fcntl(to_browser[0], F_DUPFD, 10);
      int w = ::fcntl(from_browser[1], F_DUPFD, 10);
      ::dup2(r, 3);
      ::dup2(w, 4);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  pid_ = pid;
  if (options.pipe) {
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    pipe_write_ = to_browser[1];
    pipe_read_ = from_browser[0];
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (options.no_devtools) {
    // Running once the child has become the browser (before exec its
    // executable is this test's).
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == fs::path(binary)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the browser did not start within 30 s";
    return false;
  }
  std::string port_file = profile_dir_ + "/DevToolsActivePort";
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "chromium exited before DevTools was ready";
      return false;
    }
    std::ifstream in(port_file);
    std::string port_line, path_line;
    if (in && std::getline(in, port_line) && std::getline(in, path_line) && !path_line.empty()) {
      port_ = std::atoi(port_line.c_str());
      browser_url_ = "ws://127.0.0.1:" + port_line + path_line;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "chromium wrote no DevToolsActivePort within 30 s";
  return false;
}

void Chromium::stop() {
  if (pipe_read_ >= 0) ::close(pipe_read_);
  if (pipe_write_ >= 0) ::close(pipe_write_);
  pipe_read_ = pipe_write_ = -1;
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
