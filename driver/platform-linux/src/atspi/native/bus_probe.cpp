#include "atspi/native/bus_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kiv::platform::dbus {

namespace {

using Clock = std::chrono::steady_clock;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

ProbeOutcome timed_out(std::string what) { return {ProbeOutcome::Kind::timed_out, std::move(what)}; }
ProbeOutcome failed(std::string what) { return {ProbeOutcome::Kind::failed, std::move(what)}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An address value with its %XX escapes undone; nullopt when one is broken.
std::optional<std::string> unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size() || hex_value(value[i + 1]) < 0 || hex_value(value[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
    i += 2;
  }
  return out;
}

struct UnixPlace {
  std::string name;
  bool abstract = false;
};

// The first "unix:" entry with a path or an abstract name.
std::optional<UnixPlace> first_unix_place(const std::string& address) {
  std::size_t pos = 0;
  while (pos <= address.size()) {
    const std::size_t semi = address.find(';', pos);
    const std::string entry = address.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    if (entry.rfind("unix:", 0) == 0) {
      const std::string rest = entry.substr(5);
      std::size_t k = 0;
      while (k <= rest.size()) {
        const std::size_t comma = rest.find(',', k);
        const std::string kv = rest.substr(k, comma == std::string::npos ? std::string::npos : comma - k);
        const std::size_t eq = kv.find('=');
        if (eq != std::string::npos) {
          const std::string key = kv.substr(0, eq);
          if (key == "path" || key == "abstract") {
            auto name = unescape(kv.substr(eq + 1));
            if (name && !name->empty()) return UnixPlace{*name, key == "abstract"};
          }
        }
        if (comma == std::string::npos) break;
        k = comma + 1;
      }
    }
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left) + 1;
}

// Waits for `events` on `fd` until the deadline: true when ready.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int timeout = millis_left(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read or write that follows reports it
  }
}

// Writes all of `bytes`; the reason when it cannot.
std::optional<ProbeOutcome> send_all(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return timed_out("the bus did not take the handshake");
      continue;
    }
    return failed(std::string("the bus hung up: ") + std::strerror(errno));
  }
  return std::nullopt;
}

// Reads what the bus sends until `done` is satisfied with it.
template <class Done>
std::optional<ProbeOutcome> receive_until(int fd, std::string& got, Clock::time_point deadline, Done done) {
  char buffer[512];
  while (!done(got)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.size() > 4096) return failed("the bus sent an overlong answer");
      continue;
    }
    if (n == 0) return failed("the bus hung up during the handshake");
    if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(fd, POLLIN, deadline)) return timed_out("the bus did not answer the handshake");
      continue;
    }
    return failed(std::string("the bus hung up: ") + std::strerror(errno));
  }
  return std::nullopt;
}

// The Hello call to the bus driver, little-endian, serial 1, no body.
std::string hello_message() {
  std::string m;
  auto pad = [&](std::size_t to) {
    while (m.size() % to != 0) m += '\0';
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  m += 'l';
  m += '\x01';  // method call
  m += '\x00';  // flags
  m += '\x01';  // protocol version
  u32(0);       // body length
  u32(1);       // serial
  const std::size_t length_at = m.size();
  u32(0);  // header field array length, filled below
  const std::size_t fields_start = m.size();  // already 8-aligned (16)
  auto field = [&](char code, char type, const std::string& value) {
    pad(8);
    m += code;
    m += '\x01';
    m += type;
    m += '\0';
    pad(4);
    u32(static_cast<std::uint32_t>(value.size()));
    m += value;
    m += '\0';
  };
  field('\x01', 'o', "/org/freedesktop/DBus");
  field('\x06', 's', "org.freedesktop.DBus");
  field('\x02', 's', "org.freedesktop.DBus");
  field('\x03', 's', "Hello");
  const auto array_length = static_cast<std::uint32_t>(m.size() - fields_start);
  for (int i = 0; i < 4; ++i) m[length_at + i] = static_cast<char>((array_length >> (8 * i)) & 0xff);
  pad(8);
  return m;
}

// Connects without blocking; a full backlog is retried until the deadline.
std::optional<ProbeOutcome> connect_within(int fd, const UnixPlace& place, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t room = sizeof addr.sun_path - 1;  // the leading NUL of an abstract name, or the final one
  if (place.name.size() > room) return failed("the socket name is too long");
  socklen_t length;
  if (place.abstract) {
    std::memcpy(addr.sun_path + 1, place.name.data(), place.name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + place.name.size());
  } else {
    std::memcpy(addr.sun_path, place.name.data(), place.name.size());
    length = static_cast<socklen_t>(sizeof addr);
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // the listener's backlog is full
      if (millis_left(deadline) == 0) return timed_out("the bus did not accept the connection");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (errno == EINPROGRESS) {
      if (!wait_for(fd, POLLOUT, deadline)) return timed_out("the bus did not accept the connection");
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) return std::nullopt;
      return failed(std::string("cannot connect: ") + std::strerror(error));
    }
    return failed(std::string("cannot connect: ") + std::strerror(errno));
  }
}

}  // namespace

ProbeOutcome probe_bus(const std::string& address, Clock::time_point deadline) {
  const auto place = first_unix_place(address);
  if (!place) return {ProbeOutcome::Kind::unsupported, "no unix socket in the address"};
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed(std::string("cannot make a socket: ") + std::strerror(errno));
  if (auto bad = connect_within(fd.get(), *place, deadline)) return *bad;

  // EXTERNAL authentication as our user id, its decimal digits hex-encoded.
  std::string auth(1, '\0');
  auth += "AUTH EXTERNAL ";
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : std::to_string(::getuid())) {
    auth += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
    auth += kHex[static_cast<unsigned char>(c) & 0xf];
  }
  auth += "\r\n";
  if (auto bad = send_all(fd.get(), auth, deadline)) return *bad;
  std::string got;
  if (auto bad = receive_until(fd.get(), got, deadline,
                               [](const std::string& s) { return s.find("\r\n") != std::string::npos; }))
    return *bad;
  // A bus that refuses EXTERNAL still answers; the client reports the refusal.
  if (got.rfind("OK ", 0) != 0) return {ProbeOutcome::Kind::answered, {}};

  if (auto bad = send_all(fd.get(), "BEGIN\r\n" + hello_message(), deadline)) return *bad;
  got.clear();
  if (auto bad = receive_until(fd.get(), got, deadline, [](const std::string& s) { return !s.empty(); })) return *bad;
  return {ProbeOutcome::Kind::answered, {}};
}

std::optional<std::string> session_bus_address() {
  if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr && *set != '\0') return set;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string address = "unix:path=";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : std::string(runtime) + "/bus") {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.';
    if (plain) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 0xf];
    }
  }
  return address;
}

}  // namespace kiv::platform::dbus
