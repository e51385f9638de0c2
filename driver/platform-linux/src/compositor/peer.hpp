// Proofs about the process at the other end of a local socket, made before
// anything is sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

using Clock = std::chrono::steady_clock;

// A connected Unix stream socket that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Connects to `path` before `deadline` ("<what> timed out" when no time is left).
Result<Socket> connect_unix(const std::string& path, Clock::time_point deadline, const std::string& what);

// The peer's pid when it runs as this process's effective user.
std::optional<pid_t> same_user_peer(int fd);

// The socket of the session's Wayland display ($WAYLAND_DISPLAY, relative
// to $XDG_RUNTIME_DIR unless absolute).
std::optional<std::string> wayland_display_path();

// Writes all of `data` and reads exactly `size` bytes, each bounded by `deadline`.
bool write_all(int fd, const std::string& data, Clock::time_point deadline);
bool read_exact(int fd, std::string& out, std::size_t size, Clock::time_point deadline);
// Reads until the peer closes (at most `limit` bytes) before `deadline`.
bool read_to_end(int fd, std::string& out, std::size_t limit, Clock::time_point deadline);
// Reads one line (without the line feed) before `deadline`.
std::optional<std::string> read_line(int fd, Clock::time_point deadline);

}  // namespace kiv::platform::compositor
