// Stand-ins for compositors that cannot run here (Hyprland, niri, the
// driver's own compositor): Unix sockets served by this test process, which
// answer the IPC requests with canned replies. The same process serves a
// stand-in Wayland display socket, so that the driver's same-user,
// same-compositor peer proofs hold as they do on a real session.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/wayland_session.hpp"

namespace kiv::platform::test {

// One listening socket answering each connection with `answer(request)`;
// the request is read until a line feed or the peer's write shutdown.
class SocketServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  SocketServer(std::string path, Answer answer, bool line_protocol)
      : path_(std::move(path)), answer_(std::move(answer)), lines_(line_protocol) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([this, client] { handle(client); }).detach();
    }
  }
  void handle(int client) {
    std::string buffer;
    char c;
    for (;;) {
      ssize_t n = ::recv(client, &c, 1, 0);
      if (n <= 0) break;
      if (c == '\n' && lines_) {
        std::string reply = record(buffer);
        if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        buffer.clear();
        continue;
      }
      buffer += c;
    }
    if (!lines_ && !buffer.empty()) {
      std::string reply = record(buffer);
      (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(client);
  }
  std::string record(const std::string& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return answer_(request);
  }

  std::string path_;
  Answer answer_;
  bool lines_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Points the process at a stand-in native Wayland session for its lifetime
// (the previous environment and session detection come back afterwards).
class WaylandSessionScope {
 public:
  using Vars = std::vector<std::pair<std::string, std::string>>;
  explicit WaylandSessionScope(const Vars& vars = {}) {
    char tmpl[] = "/tmp/kiv-wl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* name : {"WAYLAND_DISPLAY", "KIV_DRIVER_RS_ENABLE_WAYLAND", "HYPRLAND_INSTANCE_SIGNATURE",
                             "NIRI_SOCKET", "KIV_INJECT_SOCKET", "SWAYSOCK", "XDG_RUNTIME_DIR",
                             "XDG_CURRENT_DESKTOP"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    display_ = std::make_unique<SocketServer>(dir_ + "/wayland-test", [](const std::string&) { return std::string(); },
                                              true);
    ::setenv("WAYLAND_DISPLAY", display_->path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("KIV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    session::detect_wayland_session();
  }
  ~WaylandSessionScope() {
    display_.reset();
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    session::detect_wayland_session();
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<SocketServer> display_;
};

}  // namespace kiv::platform::test
