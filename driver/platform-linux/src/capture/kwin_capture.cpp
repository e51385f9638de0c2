#include "capture/kwin_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/bus_probe.hpp"
#include "proc/process.hpp"

namespace kiv::platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kTimedOut = "KWin capture timed out";

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::chrono::microseconds time_left(Clock::time_point deadline) {
  return std::max(std::chrono::microseconds(1),
                  std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool kwin_name(const std::string& name) { return name == "kwin_wayland" || name == ".kwin_wayland-wrapped"; }

using Results = std::map<std::string, sdbus::Variant>;

Expected<std::uint32_t, std::string> results_u32(const Results& results, const char* key) {
  auto it = results.find(key);
  if (it == results.end()) return unexpected(std::string("KWin omitted ") + key);
  if (it->second.containsValueOfType<std::uint32_t>()) return it->second.get<std::uint32_t>();
  if (it->second.containsValueOfType<std::int32_t>() && it->second.get<std::int32_t>() >= 0)
    return static_cast<std::uint32_t>(it->second.get<std::int32_t>());
  return unexpected(std::string("KWin returned invalid ") + key);
}

}  // namespace

Expected<std::string, std::string> resolve_trusted_kwin_owner(sdbus::IConnection& connection,
                                                              Clock::time_point deadline) {
  auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string owner;
  bus->callMethod("GetNameOwner")
      .onInterface("org.freedesktop.DBus")
      .withTimeout(time_left(deadline))
      .withArguments(std::string("org.kde.KWin"))
      .storeResultsTo(owner);
  std::uint32_t pid = 0, uid = 0;
  bus->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withTimeout(time_left(deadline))
      .withArguments(owner)
      .storeResultsTo(pid);
  bus->callMethod("GetConnectionUnixUser")
      .onInterface("org.freedesktop.DBus")
      .withTimeout(time_left(deadline))
      .withArguments(owner)
      .storeResultsTo(uid);
  struct stat self {};
  const std::uint32_t own_uid = ::stat("/proc/self", &self) == 0 ? self.st_uid : 4294967295u;
  if (uid != own_uid || pid == 0 || pid > 2147483647u || !kwin_process_trusted(static_cast<std::int32_t>(pid)))
    return unexpected(std::string("KWin D-Bus owner is not the trusted session compositor"));
  return owner;
}

namespace {

// Fills the buffer from the socket before the deadline.
Expected<bool, std::string> read_all(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, out + filled, size - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return unexpected(std::string("early eof"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(std::string(std::strerror(errno)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return unexpected(std::string(kTimedOut));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left + 1, 1000))) < 0 && errno != EINTR)
      return unexpected(std::string(std::strerror(errno)));
  }
  return true;
}

}  // namespace

Expected<bool, std::string> check_kwin_screenshot_meta(const KwinScreenshotMeta& m) {
  if (m.width < 1 || m.width > 16384 || m.height < 1 || m.height > 16384)
    return unexpected(std::string("KWin screenshot dimensions out of range"));
  if (m.format != 4 && m.format != 5 && m.format != 6 && m.format != 16 && m.format != 17 && m.format != 18)
    return unexpected("Unsupported KWin screenshot format " + std::to_string(m.format));
  if (m.stride < static_cast<std::uint64_t>(m.width) * 4)
    return unexpected(std::string("KWin screenshot stride is too small"));
  if (static_cast<std::uint64_t>(m.stride) * m.height > 134217728u)
    return unexpected(std::string("KWin screenshot exceeds 128 MiB"));
  return true;
}

RgbaImage kwin_pixels_to_rgba(const KwinScreenshotMeta& m, const std::uint8_t* pixels) {
  RgbaImage out{m.width, m.height, std::vector<std::uint8_t>(static_cast<std::size_t>(m.width) * m.height * 4)};
  // Codes 4-6 are 32-bit words (blue in the low byte, little-endian); 16-18
  // are bytes in R, G, B, A order.
  const bool word = m.format < 7;
  const bool opaque = m.format == 4 || m.format == 16;
  const bool premultiplied = m.format == 6 || m.format == 18;
  for (std::uint32_t y = 0; y < m.height; ++y) {
    const std::uint8_t* s = pixels + static_cast<std::size_t>(y) * m.stride;
    std::uint8_t* d = out.pixels.data() + static_cast<std::size_t>(y) * m.width * 4;
    for (std::uint32_t x = 0; x < m.width; ++x, s += 4, d += 4) {
      std::uint8_t r = word ? s[2] : s[0], g = s[1], b = word ? s[0] : s[2], a = opaque ? 255 : s[3];
      if (premultiplied) {
        if (a == 0) {
          r = g = b = 0;
        } else {
          auto un = [a](std::uint8_t c) {
            return static_cast<std::uint8_t>(std::min<unsigned>(255, (c * 255u + a / 2u) / a));
          };
          r = un(r);
          g = un(g);
          b = un(b);
        }
      }
      d[0] = r;
      d[1] = g;
      d[2] = b;
      d[3] = a;
    }
  }
  return out;
}

bool kwin_process_trusted(std::int32_t pid) {
  const auto comm = proc::process_comm_name(static_cast<std::uint32_t>(pid));
  if (!comm || (*comm != "kwin_wayland" && *comm != ".kwin_wayland-w")) return false;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const auto before = proc::proc_start_time(pid);
  char first[4096];
  // A process this user may not inspect: its name decides alone.
  if (::readlink(link.c_str(), first, sizeof first) < 0) return true;
  // The executable itself, pinned: the checks below are of the file the
  // process runs, not of whatever a path names later.
  Fd pinned{::open(link.c_str(), O_PATH | O_CLOEXEC)};
  if (pinned.fd < 0) return false;
  struct stat st {};
  if (::fstat(pinned.fd, &st) != 0) return false;
  char path[4096];
  const std::string self_link = "/proc/self/fd/" + std::to_string(pinned.fd);
  const ssize_t n = ::readlink(self_link.c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  const auto after = proc::proc_start_time(pid);
  if (!before || !after || *before != *after) return false;  // the pid now names another process
  std::string exe(path, static_cast<std::size_t>(n));
  if (st.st_nlink == 0) return false;  // replaced since it started: not provable here
  if (!kwin_name(base_name(exe))) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Expected<RgbaImage, std::string> capture_kwin_workspace(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto address = dbus::session_bus_address();
  if (!address) return unexpected(std::string("KWin capture: no session bus"));
  // The D-Bus client's own connect waits without limit: the bus is probed
  // first within the capture's time.
  const auto probe = dbus::probe_bus(*address, deadline);
  if (probe.kind == dbus::ProbeOutcome::Kind::timed_out) return unexpected(std::string(kTimedOut));
  if (probe.kind != dbus::ProbeOutcome::Kind::answered)
    return unexpected("KWin capture: session bus unreachable: " + probe.detail);
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(*address);
    auto owner = resolve_trusted_kwin_owner(*connection, deadline);
    if (!owner) return unexpected(owner.error());

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return unexpected(std::string(std::strerror(errno)));
    Fd reading{pair[0]}, sending{pair[1]};
    if (::fcntl(reading.fd, F_SETFL, ::fcntl(reading.fd, F_GETFL) | O_NONBLOCK) != 0)
      return unexpected(std::string(std::strerror(errno)));

    auto screenshot = sdbus::createProxy(*connection, *owner, "/org/kde/KWin/ScreenShot2");
    std::map<std::string, sdbus::Variant> options;
    options["include-cursor"] = sdbus::Variant(false);
    options["native-resolution"] = sdbus::Variant(false);
    Results results;
    try {
      screenshot->callMethod("CaptureWorkspace")
          .onInterface("org.kde.KWin.ScreenShot2")
          .withTimeout(time_left(deadline))
          .withArguments(options, sdbus::UnixFd(sending.fd))
          .storeResultsTo(results);
    } catch (const sdbus::Error& e) {
      if (Clock::now() >= deadline) return unexpected(std::string(kTimedOut));
      throw;
    }
    // KWin holds its own copy: once it has written and closed it, the
    // reading end sees the end of the stream.
    sending.reset();

    auto type = results.find("type");
    if (type == results.end()) return unexpected(std::string("KWin omitted type"));
    if (!type->second.containsValueOfType<std::string>()) return unexpected(std::string("KWin returned invalid type"));
    if (type->second.get<std::string>() != "raw") return unexpected(std::string("KWin screenshot is not raw image data"));
    KwinScreenshotMeta meta;
    for (auto [key, slot] : {std::pair{"width", &meta.width}, std::pair{"height", &meta.height},
                             std::pair{"stride", &meta.stride}, std::pair{"format", &meta.format}}) {
      auto v = results_u32(results, key);
      if (!v) return unexpected(v.error());
      *slot = *v;
    }
    if (auto ok = check_kwin_screenshot_meta(meta); !ok) return unexpected(ok.error());
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(meta.stride) * meta.height);
    if (auto read = read_all(reading.fd, buffer.data(), buffer.size(), deadline); !read) return unexpected(read.error());
    return kwin_pixels_to_rgba(meta, buffer.data());
  } catch (const sdbus::Error& e) {
    return unexpected(e.getName() + ": " + e.getMessage());
  }
}

}  // namespace kiv::platform::capture
