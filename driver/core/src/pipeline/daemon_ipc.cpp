#include "kiv/core/pipeline/daemon_ipc.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "text.hpp"

namespace kiv::core {

namespace {

using Clock = std::chrono::steady_clock;


// Milliseconds to wait: the smaller of the remaining time and the slice,
// rounded up, capped at the largest 32-bit count.
int wait_ms(Clock::duration remaining, std::chrono::milliseconds slice) {
  auto d = std::min<Clock::duration>(remaining, slice);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 0) ms = 0;
  if (ms > INT_MAX) ms = INT_MAX;
  return static_cast<int>(ms);
}

bool retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINTR; }

}  // namespace

DaemonConnection::DaemonConnection(DaemonConnection&& o) noexcept
    : fd_(o.fd_), buffer_(std::move(o.buffer_)), scanned_(o.scanned_) {
  o.fd_ = -1;
}

DaemonConnection& DaemonConnection::operator=(DaemonConnection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buffer_ = std::move(o.buffer_);
    scanned_ = o.scanned_;
    o.fd_ = -1;
  }
  return *this;
}

DaemonConnection::~DaemonConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<DaemonConnection, std::error_code> connect_daemon_socket(std::string_view path,
                                                                  const DaemonConnectOptions& options) {
  auto deadline = Clock::now() + options.timeout;
  while (true) {
    std::error_code error;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
      return unexpected(std::error_code(ENAMETOOLONG, std::generic_category()));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = std::error_code(errno, std::generic_category());
    } else {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return DaemonConnection(fd);
      error = std::error_code(errno, std::generic_category());
      ::close(fd);
    }
    bool would_block = error.value() == EAGAIN || error.value() == EINPROGRESS;
    if (options.fail_fast && !would_block) return unexpected(error);
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return unexpected(error);
    std::this_thread::sleep_for(std::min<Clock::duration>(remaining, options.retry_interval));
  }
}

Expected<std::string, DaemonIpcError> daemon_ipc_request(DaemonConnection& c, std::string_view request,
                                                         Clock::time_point deadline) {
  using K = DaemonIpcError::Kind;
  std::string frame(request);
  frame += '\n';
  std::size_t written = 0;
  while (written < frame.size()) {
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      return unexpected(DaemonIpcError{K::write_failed, std::error_code(ETIMEDOUT, std::generic_category()),
                                       "daemon did not drain the socket in time (wrote " + std::to_string(written) +
                                           "/" + std::to_string(frame.size()) + " bytes)",
                                       0});
    }
    ssize_t n = ::send(c.fd(), frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return unexpected(DaemonIpcError{K::write_failed, std::error_code(EPIPE, std::generic_category()),
                                       "daemon closed the connection mid-request", 0});
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      int ms = wait_ms(remaining, std::chrono::seconds(5));
      pollfd p{c.fd(), POLLOUT, 0};
      int r = ::poll(&p, 1, ms);
      if (r == 0) {
        return unexpected(DaemonIpcError{K::write_failed, std::error_code(ETIMEDOUT, std::generic_category()),
                                         "socket not ready after " + std::to_string(ms) + " ms", 0});
      }
      continue;
    }
    if (retryable(e)) continue;
    return unexpected(DaemonIpcError{K::write_failed, std::error_code(e, std::generic_category()), {}, 0});
  }

  std::string& buffer = c.buffer();
  char chunk[65536];
  while (true) {
    auto nl = buffer.find('\n', c.scanned());
    if (nl != std::string::npos) {
      std::string reply = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      c.scanned() = 0;
      if (!text::valid_utf8(reply))
        return unexpected(DaemonIpcError{K::read_failed, std::make_error_code(std::errc::illegal_byte_sequence), {}, 0});
      return reply;
    }
    c.scanned() = buffer.size();
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero())
      return unexpected(DaemonIpcError{K::reply_timed_out, {}, {}, buffer.size()});
    ssize_t n = ::recv(c.fd(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      if (buffer.empty()) return unexpected(DaemonIpcError{K::closed_without_reply, {}, {}, 0});
      std::string reply = std::move(buffer);
      buffer.clear();
      c.scanned() = 0;
      if (!text::valid_utf8(reply))
        return unexpected(DaemonIpcError{K::read_failed, std::make_error_code(std::errc::illegal_byte_sequence), {}, 0});
      return reply;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      pollfd p{c.fd(), POLLIN, 0};
      ::poll(&p, 1, wait_ms(remaining, std::chrono::seconds(10)));
      continue;
    }
    if (retryable(e)) continue;
    return unexpected(DaemonIpcError{K::read_failed, std::error_code(e, std::generic_category()), {}, 0});
  }
}

}  // namespace kiv::core
