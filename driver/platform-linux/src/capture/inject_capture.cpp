#include "capture/inject_capture.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "atspi/native/session_facts.hpp"
#include "compositor/inject_socket.hpp"
#include "compositor/peer.hpp"
#include "proc/text.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::capture {

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Expected<std::uint32_t, std::string> parse_u32(const std::string& word) {
  std::size_t i = word.empty() || word[0] != '+' ? 0 : 1;
  if (i == word.size()) return unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return unexpected(std::string("invalid digit found in string"));
    v = v * 10 + static_cast<std::uint64_t>(word[i] - '0');
    if (v > 0xffffffffULL) return unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(v);
}

// Same-user peer pid, with the full credential record.
std::optional<pid_t> peer_pid(int fd) { return compositor::same_user_peer(fd); }

Expected<RgbaImage, std::string> capture_steps(std::uint64_t window, std::optional<std::uint32_t> owner_pid) {
  using compositor::Clock;
  // 1. The owner: given, or the one process the session's listing names.
  std::uint32_t pid = 0;
  if (owner_pid) {
    pid = *owner_pid;
  } else {
    const auto id = std::to_string(window);
    std::vector<session::SessionWindow> found;
    for (auto& w : tools::list_session_windows(std::nullopt))
      if (w.window_id == window) found.push_back(std::move(w));
    if (found.empty()) return unexpected("window " + id + " is not listed");
    if (found.size() > 1) return unexpected("window " + id + " is listed more than once");
    if (!found[0].pid || *found[0].pid == 0) return unexpected("window " + id + " is listed without a process");
    pid = *found[0].pid;
  }
  // 2. The pair must have been listed for this very process instance.
  if (!atspi::window_identity_observed(static_cast<std::int32_t>(pid), window))
    return unexpected("window " + std::to_string(window) + " was not listed for process " + std::to_string(pid));
  // 3. The compositor serving the display.
  pid_t compositor_pid = 0;
  {
    auto path = compositor::wayland_display_path();
    if (!path) return unexpected(std::string("could not verify same-user compositor peer"));
    auto display = compositor::connect_unix(*path, Clock::now() + std::chrono::seconds(5), "Wayland display");
    if (!display) return unexpected(display.error().message());
    auto p = peer_pid(display->fd());
    if (!p) return unexpected(std::string("could not verify same-user compositor peer"));
    compositor_pid = *p;
  }
  // 4-7. The inject socket, served by that same process.
  const char* env = std::getenv("KIV_INJECT_SOCKET");
  if (env == nullptr || *env == '\0' || !proc::valid_utf8(env))
    return unexpected(std::string("KIV_INJECT_SOCKET is not set"));
  const std::string path = env;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return unexpected(std::string("path must be shorter than SUN_LEN"));
  OwnedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return unexpected(std::string("socket failed: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return unexpected(std::string("connect failed: ") + std::strerror(errno));
  auto inject_pid = peer_pid(sock.get());
  if (!inject_pid) return unexpected(std::string("could not verify same-user compositor peer"));
  if (*inject_pid != compositor_pid)
    return unexpected(std::string("KIV_INJECT_SOCKET and WAYLAND_DISPLAY name different compositor processes"));
  timeval tv{5, 0};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return unexpected(std::string("setting the inject socket time-out failed: ") + std::strerror(errno));
  auto send_line = [&](const std::string& line) -> Expected<bool, std::string> {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(sock.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return unexpected(std::string("kiv-compositor write failed: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // 8. Handshake; its reply (and any descriptor it carried) is dropped.
  if (auto w = send_line("kiv-inject v1\n"); !w) return unexpected(w.error());
  {
    auto hello = read_inject_reply(sock.get());
    if (!hello) return unexpected(hello.error());
    if (auto ok = compositor::check_inject_handshake(hello->line); !ok) return unexpected(ok.error().message());
  }
  // 9-11. The request and its reply.
  if (auto w = send_line("s " + std::to_string(pid) + "\n"); !w) return unexpected(w.error());
  auto reply = read_inject_reply(sock.get());
  if (!reply) return unexpected(reply.error());
  auto size = parse_window_capture_reply(reply->line);
  if (!size) return unexpected(size.error());
  auto fd = require_window_pixels_descriptor(std::move(reply->descriptor));
  if (!fd) return unexpected(fd.error());
  // 12. One connection serves one capture.
  sock.reset();
  return read_window_pixels(fd->get(), size->first, size->second);
}

}  // namespace

Expected<InjectReply, std::string> read_inject_reply(int socket) {
  InjectReply reply;
  for (;;) {
    if (!reply.line.empty() && reply.line.back() == '\n') break;
    char data[256];
    alignas(cmsghdr) char control[64];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
        return unexpected(std::string("kiv-compositor did not respond within the timeout"));
      return unexpected(std::string("kiv-compositor read failed: ") + std::strerror(errno));
    }
    std::vector<OwnedFd> received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        received.emplace_back(fd);
      }
    }
    // Every descriptor received above is closed by `received` on the
    // failure paths below.
    if ((msg.msg_flags & MSG_CTRUNC) != 0)
      return unexpected(std::string("kiv-compositor sent more descriptors than expected"));
    if (received.size() > 1) return unexpected(std::string("kiv-compositor sent more than one descriptor"));
    if (n == 0) return unexpected(std::string("kiv-compositor closed the connection before responding"));
    if (!received.empty()) {
      if (reply.descriptor) return unexpected(std::string("kiv-compositor sent more than one descriptor"));
      reply.descriptor = std::move(received.front());
    }
    reply.line.append(data, static_cast<std::size_t>(n));
  }
  if (!proc::valid_utf8(reply.line)) return unexpected(std::string("kiv-compositor reply is not valid UTF-8"));
  return reply;
}

Expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_window_capture_reply(const std::string& line) {
  const std::string t = proc::trim(line);
  if (t.size() >= 3 && t.rfind("err", 0) == 0)
    return unexpected("kiv-compositor refused window capture: " + proc::trim(t.substr(3)));
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    std::size_t start = i;
    while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    if (i > start) words.push_back(t.substr(start, i - start));
  }
  if (words.size() != 3 || words[0] != "image") return unexpected("unexpected kiv-compositor capture reply: " + quoted(t));
  auto w = parse_u32(words[1]);
  if (!w) return unexpected(w.error());
  auto h = parse_u32(words[2]);
  if (!h) return unexpected(h.error());
  if (*w == 0 || *h == 0) return unexpected(std::string("kiv-compositor returned an empty window image"));
  return std::make_pair(*w, *h);
}

Expected<OwnedFd, std::string> require_window_pixels_descriptor(std::optional<OwnedFd> descriptor) {
  if (!descriptor || !*descriptor) return unexpected(std::string("kiv-compositor sent no window pixels"));
  return std::move(*descriptor);
}

Expected<RgbaImage, std::string> read_window_pixels(int fd, std::uint32_t width, std::uint32_t height) {
  OwnedFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return unexpected(std::string("dup failed: ") + std::strerror(errno));
  struct stat st{};
  if (::fstat(dup.get(), &st) != 0) return unexpected(std::string("fstat failed: ") + std::strerror(errno));
  // At most (2^32 - 1)^2 * 4: computed in 128 bits so it cannot wrap.
  const unsigned __int128 length = static_cast<unsigned __int128>(width) * height * 4;
  if (length > static_cast<unsigned __int128>(INT64_MAX))
    return unexpected(std::string("memory map length overflows isize"));
  if (st.st_size < 0 || static_cast<unsigned __int128>(st.st_size) < length)
    return unexpected(std::string("kiv-compositor window pixels are shorter than the reported size"));
  const auto bytes = static_cast<std::size_t>(length);
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, dup.get(), 0);
  if (map == MAP_FAILED) return unexpected(std::string("mmap failed: ") + std::strerror(errno));
  RgbaImage image{width, height, std::vector<std::uint8_t>(bytes)};
  const auto* src = static_cast<const std::uint8_t*>(map);
  std::uint8_t* dst = image.pixels.data();
  for (std::size_t i = 0; i < bytes; i += 4) {
    dst[i] = src[i + 2];
    dst[i + 1] = src[i + 1];
    dst[i + 2] = src[i];
    dst[i + 3] = src[i + 3];
  }
  ::munmap(map, bytes);
  return image;
}

Expected<RgbaImage, std::string> capture_inject_window(std::uint64_t window, std::optional<std::uint32_t> owner_pid) {
  auto image = capture_steps(window, owner_pid);
  if (!image) return unexpected("kiv-compositor: " + image.error());
  return image;
}

}  // namespace kiv::platform::capture
