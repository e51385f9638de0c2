#include "x11/display_socket.hpp"

#include <X11/X.h>
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kiv::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";

// Waits for a non-blocking connect to finish, in short slices so that a
// stop request is seen soon.
bool finish_connect(int fd, Clock::time_point deadline, const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) {
      int error = 0;
      socklen_t len = sizeof error;
      return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
}

int connect_to(int family, const sockaddr* addr, socklen_t len, Clock::time_point deadline,
               const std::function<bool()>& stop) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) == 0 || (errno == EINPROGRESS && finish_connect(fd, deadline, stop))) return fd;
  ::close(fd);
  return -1;
}

int open_unix(int display, Clock::time_point deadline, const std::function<bool()>& stop) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 >= sizeof addr.sun_path) return -1;
  // The abstract name first, as xcb does; then the file.
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  auto abstract_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  int fd = connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), abstract_len, deadline, stop);
  if (fd >= 0) return fd;
  std::memset(addr.sun_path, 0, sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, deadline, stop);
}

int open_tcp(const std::string& host, int display, Clock::time_point deadline, const std::function<bool()>& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + display);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = connect_to(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, stop);
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

}  // namespace

DisplaySocket::DisplaySocket(DisplaySocket&& other) noexcept
    : display(other.display), screen(other.screen), fd_(std::exchange(other.fd_, -1)) {}

DisplaySocket& DisplaySocket::operator=(DisplaySocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    display = other.display;
    screen = other.screen;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DisplaySocket::~DisplaySocket() {
  if (fd_ >= 0) ::close(fd_);
}

int DisplaySocket::release() { return std::exchange(fd_, -1); }

std::optional<DisplaySocket> open_display_socket(const char* display, Clock::time_point deadline,
                                                 const std::function<bool()>& stop) {
  const char* name = (display != nullptr && *display != '\0') ? display : std::getenv("DISPLAY");
  // Socket paths and protocol prefixes are left to xcb.
  if (name == nullptr || std::strchr(name, '/') != nullptr) return std::nullopt;
  char* host = nullptr;
  DisplaySocket socket;
  if (xcb_parse_display(name, &host, &socket.display, &socket.screen) == 0) return std::nullopt;
  std::string h = host != nullptr ? host : "";
  std::free(host);
  // "host::N" is DECnet, which only xcb knows.
  if (!h.empty() && h.back() == ':') return std::nullopt;
  socket.fd_ = (h.empty() || h == "unix") ? open_unix(socket.display, deadline, stop)
                                          : open_tcp(h, socket.display, deadline, stop);
  if (socket.fd_ < 0) return std::nullopt;
  return socket;
}

DisplayAuth::DisplayAuth(const DisplaySocket& socket) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return;
  // The address the authority file is searched by, chosen as xcb chooses it:
  // loopback and local sockets go by this host's name.
  unsigned short family = FamilyLocal;
  std::string address;
  if (peer.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      in_addr_t v4 = 0;
      std::memcpy(&v4, reinterpret_cast<const char*>(&a6) + 12, sizeof v4);
      if (v4 != htonl(INADDR_LOOPBACK)) {
        family = FamilyInternet;
        address.assign(reinterpret_cast<const char*>(&v4), sizeof v4);
      }
    } else if (!IN6_IS_ADDR_LOOPBACK(&a6)) {
      family = FamilyInternet6;
      address.assign(reinterpret_cast<const char*>(&a6), sizeof a6);
    }
  } else if (peer.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    if (a4.s_addr != htonl(INADDR_LOOPBACK)) {
      family = FamilyInternet;
      address.assign(reinterpret_cast<const char*>(&a4), sizeof a4);
    }
  } else if (peer.ss_family != AF_UNIX) {
    return;
  }
  if (family == FamilyLocal) {
    char hostname[256] = {};
    if (::gethostname(hostname, sizeof hostname - 1) != 0) return;
    address = hostname;
  }
  const std::string number = std::to_string(socket.display);
  char* names[] = {const_cast<char*>(kCookieName)};
  int name_lengths[] = {static_cast<int>(std::strlen(kCookieName))};
  Xauth* entry = XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                                      static_cast<unsigned short>(number.size()), number.data(), 1, names,
                                      name_lengths);
  if (entry == nullptr) return;
  name_.assign(entry->name, entry->name_length);
  data_.assign(entry->data, entry->data_length);
  XauDisposeAuth(entry);
  info_.name = name_.data();
  info_.namelen = static_cast<int>(name_.size());
  info_.data = data_.data();
  info_.datalen = static_cast<int>(data_.size());
  found_ = true;
}

}  // namespace kiv::platform::x11
