// The client of the driver daemon's Unix stream socket: connect with
// bounded retries, then one request line and one reply line per call, all
// under a deadline on the monotonic clock. The calls block the calling
// thread; asynchronous callers run them on a blocking thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kiv/contract/expected.hpp"

namespace kiv::core {

struct DaemonConnectOptions {
  std::chrono::milliseconds retry_interval{50};
  std::chrono::milliseconds timeout{3000};
  // Retry only attempts that would block.
  bool fail_fast = true;
};

// A connected socket (non-blocking, close-on-exec) and the bytes received
// past the last reply.
class DaemonConnection {
 public:
  explicit DaemonConnection(int fd) : fd_(fd) {}
  DaemonConnection(DaemonConnection&& o) noexcept;
  DaemonConnection& operator=(DaemonConnection&& o) noexcept;
  DaemonConnection(const DaemonConnection&) = delete;
  DaemonConnection& operator=(const DaemonConnection&) = delete;
  ~DaemonConnection();
  int fd() const { return fd_; }
  std::string& buffer() { return buffer_; }
  std::size_t& scanned() { return scanned_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

Expected<DaemonConnection, std::error_code> connect_daemon_socket(std::string_view path,
                                                                  const DaemonConnectOptions& options);

struct DaemonIpcError {
  enum class Kind { write_failed, read_failed, reply_timed_out, closed_without_reply } kind = Kind::write_failed;
  std::error_code error;
  // write_failed: its message when the failure has one of its own.
  std::string message;
  // reply_timed_out: bytes received so far.
  std::size_t received = 0;
};

Expected<std::string, DaemonIpcError> daemon_ipc_request(DaemonConnection& connection, std::string_view request,
                                                         std::chrono::steady_clock::time_point deadline);

}  // namespace kiv::core
