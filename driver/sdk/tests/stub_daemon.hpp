// A stand-in for the driver daemon's server side (which is not part of this
// system): a Unix socket in a private folder, served by one thread that
// answers each request line through a handler.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/contract/json.hpp"

namespace kiv::sdk::testing {

class StubDaemon {
 public:
  // The reply line for a request (without the line feed), or none to close
  // the connection without replying.
  struct Reply {
    std::optional<std::string> line;
    bool close_after = false;
    bool raw_no_newline = false;
  };
  using Handler = std::function<Reply(const Json& request)>;

  explicit StubDaemon(Handler handler) : handler_(std::move(handler)) {
    char tmpl[] = "/tmp/kiv-daemon-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/d.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~StubDaemon() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    for (auto& t : connections_) t.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  std::vector<Json> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int connections() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      connections_.emplace_back([this, fd] { handle(fd); });
    }
  }
  void handle(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      Json request = parse_json(line).value_or(Json(line));
      {
        std::lock_guard l(mu_);
        requests_.push_back(request);
      }
      Reply reply = handler_(request);
      if (!reply.line) break;
      std::string out = *reply.line + (reply.raw_no_newline ? "" : "\n");
      (void)::write(fd, out.data(), out.size());
      if (reply.close_after) break;
    }
    ::close(fd);
  }

  Handler handler_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::vector<Json> requests_;
};

}  // namespace kiv::sdk::testing
