// A stand-in for the compositor input plug-in's two lane sockets
// (sequenced-packet Unix sockets), served by the test process: greeting,
// claim, target attestation and acknowledgements, with knobs for busy lanes
// and refusals. Every request is recorded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::platform::test {

class LaneStandIn {
 public:
  // Answers a request after the built-in rules, or "" to use them.
  using Override = std::function<std::string(unsigned lane, const std::string& request)>;

  LaneStandIn(std::string dir, bool test_protocol, bool foreground = true, bool hover = true)
      : dir_(std::move(dir)), test_(test_protocol), foreground_(foreground), hover_(hover) {
    std::filesystem::create_directories(dir_);
    for (unsigned lane = 0; lane < 2; ++lane) {
      const std::string path = dir_ + "/" + name(lane);
      ::unlink(path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 8);
      listeners_[lane] = fd;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LaneStandIn() {
    stop_ = true;
    thread_.join();
    for (unsigned lane = 0; lane < 2; ++lane) {
      ::close(listeners_[lane]);
      ::unlink((dir_ + "/" + name(lane)).c_str());
    }
    std::lock_guard lock(mutex_);
    for (auto& [fd, lane] : clients_) ::close(fd);
  }

  std::string name(unsigned lane) const {
    if (test_) return lane == 0 ? "kiv-input-test.sock" : "kiv-input-test-2.sock";
    return lane == 0 ? "kiv-input-v3.sock" : "kiv-input-v3-2.sock";
  }
  void set_busy(unsigned lane, bool busy) { busy_[lane] = busy; }
  void set_override(Override o) {
    std::lock_guard lock(mutex_);
    override_ = std::move(o);
  }
  // Runs where an answer holds a "PAUSE" line, on the serving thread (every
  // lane waits meanwhile).
  void set_pause(std::function<void()> p) {
    std::lock_guard lock(mutex_);
    pause_ = std::move(p);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& r : requests()) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  // Hangs up every open lane connection.
  void hang_up_all() {
    std::lock_guard lock(mutex_);
    for (auto& [fd, lane] : clients_) ::close(fd);
    clients_.clear();
  }
  std::size_t open_connections() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds;
      std::vector<std::pair<int, unsigned>> owners;
      {
        std::lock_guard lock(mutex_);
        for (unsigned lane = 0; lane < 2; ++lane) {
          fds.push_back({listeners_[lane], POLLIN, 0});
          owners.emplace_back(-1, lane);
        }
        for (auto& [fd, lane] : clients_) {
          fds.push_back({fd, POLLIN, 0});
          owners.emplace_back(fd, lane);
        }
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (owners[i].first < 0) {
          int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          std::lock_guard lock(mutex_);
          if (c >= 0) clients_[c] = owners[i].second;
          continue;
        }
        handle(owners[i].first, owners[i].second);
      }
    }
  }

  void handle(int fd, unsigned lane) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      if (clients_.erase(fd)) ::close(fd);
      return;
    }
    const std::string request(buf, static_cast<std::size_t>(n));
    std::string reply;
    Override o;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      o = override_;
    }
    if (o) reply = o(lane, request);
    if (reply.empty()) reply = answer(lane, request);
    if (reply == "HANGUP") {
      std::lock_guard lock(mutex_);
      if (clients_.erase(fd)) ::close(fd);
      return;
    }
    if (reply == "SILENT") return;
    for (std::size_t start = 0; start < reply.size();) {
      // Several replies separated by a line feed go out as separate packets;
      // a line "PAUSE" sends nothing and runs the pause hook first.
      auto end = reply.find('\n', start);
      if (end == std::string::npos) end = reply.size();
      if (reply.compare(start, end - start, "PAUSE") == 0) {
        std::function<void()> p;
        {
          std::lock_guard lock(mutex_);
          p = pause_;
        }
        if (p) p();
      } else {
        (void)!::send(fd, reply.data() + start, end - start, MSG_NOSIGNAL);
      }
      start = end + 1;
    }
  }

  std::string answer(unsigned lane, const std::string& request) {
    using nlohmann::json;
    const std::string hex(32, 'a');
    if (request == "HELLO") {
      json r = {{"ok", true}, {"protocol", test_ ? 0 : 3}, {"epoch", hex}};
      if (test_) r["challenge"] = std::string(32, 'b');
      else {
        r["foreground_target"] = foreground_;
        r["hover"] = hover_;
      }
      return r.dump();
    }
    if (request == "CLAIM") {
      if (busy_[lane]) return R"({"ok":false,"code":"lane_busy","detail":"lane_busy"})";
      return json{{"ok", true}, {"lane", lane}}.dump();
    }
    if (request.rfind("TARGET", 0) == 0)
      return json{{"ok", true}, {"target", std::string(32, 'c')}, {"revision", 7}, {"width", 800}, {"height", 600}}
          .dump();
    if (request.rfind("FOREGROUND_TARGET", 0) == 0)
      return json{{"ok", true},        {"route", "primary_foreground"}, {"target", std::string(32, 'c')},
                  {"revision", 7},     {"width", 800},                  {"height", 600}}
          .dump();
    const bool fg = false;
    (void)fg;
    if (request.rfind("DRAG", 0) == 0)
      return R"({"ok":true,"phase":"started"})" "\n" R"({"ok":true,"effect":"unverifiable","route":"synthetic_events"})";
    return R"({"ok":true,"effect":"unverifiable","route":"synthetic_events"})";
  }

  std::string dir_;
  bool test_, foreground_, hover_;
  int listeners_[2] = {-1, -1};
  std::atomic<bool> busy_[2] = {false, false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<int, unsigned> clients_;
  std::vector<std::string> requests_;
  Override override_;
  std::function<void()> pause_;
};

}  // namespace kiv::platform::test
