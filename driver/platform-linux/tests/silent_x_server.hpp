// An X server that takes connections on a free display's local socket and
// never answers; on destruction its connections are shut, so a client
// blocked on its set-up reply gets an end of file.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::platform::test {

class SilentXServer {
 public:
  SilentXServer() {
    for (int n = 640; n < 999 && display_ < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path)) continue;
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0) {
        display_ = n;
        path_ = path;
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (display_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~SilentXServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (int c : clients_) {
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int display() const { return display_; }
  std::string name() const { return ":" + std::to_string(display_); }
  bool ok() const { return display_ >= 0; }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
    }
  }
  int fd_ = -1, display_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> clients_;
};

}  // namespace kiv::platform::test
