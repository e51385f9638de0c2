#include "kiv/core/pipeline/cursor_sampler.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kiv/contract/json.hpp"
#include "text.hpp"

namespace kiv::core {

namespace {
using SteadyClock = std::chrono::steady_clock;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}


std::optional<std::string> hyprland_socket_path() {
  if (auto type = env_text("XDG_SESSION_TYPE"); type && !type->empty())
    if (!text::valid_utf8(*type) || !text::equals_ignore_ascii_case(*type, "wayland")) return std::nullopt;
  std::optional<std::string> desktop = env_text("XDG_CURRENT_DESKTOP");
  if (!desktop || desktop->empty()) desktop = env_text("XDG_SESSION_DESKTOP");
  if (desktop && !desktop->empty()) {
    if (!text::valid_utf8(*desktop)) return std::nullopt;
    bool hyprland = false;
    std::string_view rest = *desktop;
    while (true) {
      auto colon = rest.find(':');
      if (text::equals_ignore_ascii_case(rest.substr(0, colon), "hyprland")) hyprland = true;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!hyprland) return std::nullopt;
  }
  auto signature = env_text("HYPRLAND_INSTANCE_SIGNATURE");
  if (!signature || signature->empty() || !text::valid_utf8(*signature) || *signature == "." || *signature == ".." ||
      signature->find('/') != std::string::npos || signature->find('\0') != std::string::npos)
    return std::nullopt;
  auto runtime = env_text("XDG_RUNTIME_DIR");
  std::string dir = runtime ? *runtime : "/run/user/" + std::to_string(::getuid());
  if (dir.empty() || dir.front() != '/') return std::nullopt;
  std::string path = dir + (dir.back() == '/' ? "" : "/") + "hypr/" + *signature + "/.socket.sock";
  if (path.size() >= 108 || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SamplerStop::request() {
  {
    std::lock_guard lock(mu_);
    flag_.store(true);
  }
  cv_.notify_all();
}

bool SamplerStop::wait_until(SteadyClock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return flag_.load(); });
  return flag_.load();
}

std::optional<std::pair<double, double>> parse_cursor_reply(std::string_view bytes) {
  auto value = parse_json(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto x = value->find("x");
  auto y = value->find("y");
  if (x == value->end() || y == value->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return std::pair{x->get<double>(), y->get<double>()};
}

std::optional<std::pair<double, double>> query_hyprland_cursor(const SamplerStop& stop) {
  auto path = hyprland_socket_path();
  if (!path || stop.requested()) return std::nullopt;
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(100);
  Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  constexpr std::string_view kRequest = "j/cursorpos";
  std::size_t sent = 0;
  while (sent < kRequest.size()) {
    if (stop.requested() || SteadyClock::now() >= deadline) return std::nullopt;
    ssize_t n = ::send(sock.fd, kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::nullopt;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (::shutdown(sock.fd, SHUT_WR) != 0) return std::nullopt;
  char buf[128];
  std::size_t got = 0;
  while (true) {
    if (stop.requested() || SteadyClock::now() >= deadline) return std::nullopt;
    ssize_t n = ::recv(sock.fd, buf + got, sizeof buf - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (got == sizeof buf) {
        // A full buffer: anything more makes the reply too long.
        char extra;
        ssize_t more = ::recv(sock.fd, &extra, 1, MSG_PEEK);
        if (more > 0) return std::nullopt;
        if (more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        break;
      }
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (stop.requested() || SteadyClock::now() >= deadline) return std::nullopt;
  return parse_cursor_reply(std::string_view(buf, got));
}

std::uint64_t sample_cursor_positions(SteadyClock::time_point start, int fd, SamplerStop& stop) {
  std::string buffer;
  buffer.reserve(8192);
  auto flush = [&] {
    std::size_t off = 0;
    while (off < buffer.size()) {
      ssize_t n = ::write(fd, buffer.data() + off, buffer.size() - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    buffer.clear();
  };
  std::uint64_t count = 0;
  while (!stop.requested()) {
    if (auto point = query_hyprland_cursor(stop); point && std::isfinite(point->first) && std::isfinite(point->second)) {
      auto now = SteadyClock::now();
      long long ms = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() : 0;
      char line[128];
      int len = std::snprintf(line, sizeof line, "{\"t_ms\":%lld.000,\"x\":%.2f,\"y\":%.2f}\n", ms, point->first,
                              point->second);
      if (len > 0) {
        if (buffer.size() + static_cast<std::size_t>(len) > 8192) flush();
        buffer.append(line, static_cast<std::size_t>(len));
      }
      ++count;
    }
    stop.wait_until(SteadyClock::now() + std::chrono::milliseconds(33));
  }
  flush();
  ::close(fd);
  return count;
}

std::unique_ptr<CursorSampler> CursorSampler::start(const std::string& recording_dir) {
  std::string path = recording_dir + (recording_dir.empty() || recording_dir.back() == '/' ? "" : "/") + "cursor.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::unique_ptr<CursorSampler> sampler(new CursorSampler());
  sampler->stop_ = std::make_shared<SamplerStop>();
  auto start = SteadyClock::now();
  auto stop = sampler->stop_;
  CursorSampler* self = sampler.get();
  sampler->thread_ = std::thread([start, fd, stop, self] { self->count_ = sample_cursor_positions(start, fd, *stop); });
  return sampler;
}

std::uint64_t CursorSampler::stop() {
  if (!stopped_) {
    stopped_ = true;
    stop_->request();
    if (thread_.joinable()) thread_.join();
  }
  return count_;
}

CursorSampler::~CursorSampler() { stop(); }

}  // namespace kiv::core
