#include "capture/kwin_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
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

namespace {

// The session bus within the capture's time. The D-Bus client's own connect
// waits without limit: the bus is probed first.
Expected<std::unique_ptr<sdbus::IConnection>, std::string> open_kwin_bus(Clock::time_point deadline) {
  const auto address = dbus::session_bus_address();
  if (!address) return unexpected(std::string("KWin capture: no session bus"));
  const auto probe = dbus::probe_bus(*address, deadline);
  if (probe.kind == dbus::ProbeOutcome::Kind::timed_out) return unexpected(std::string(kTimedOut));
  if (probe.kind != dbus::ProbeOutcome::Kind::answered)
    return unexpected("KWin capture: session bus unreachable: " + probe.detail);
  return sdbus::createSessionBusConnectionWithAddress(*address);
}

// One ScreenShot2 request at KWin's own connection: the window form when
// `window` is given, else the workspace. KWin writes the pixels into the
// sending end of a socket pair handed over with the call; `reading` gets
// the other end. The reply must say the data is raw.
Expected<Results, std::string> request_kwin_screenshot(sdbus::IConnection& connection, const std::string& owner,
                                                       const std::optional<std::string>& window,
                                                       const Results& options, Fd& reading,
                                                       Clock::time_point deadline) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return unexpected(std::string(std::strerror(errno)));
  reading.reset();
  reading.fd = pair[0];
  Fd sending{pair[1]};
  if (::fcntl(reading.fd, F_SETFL, ::fcntl(reading.fd, F_GETFL) | O_NONBLOCK) != 0)
    return unexpected(std::string(std::strerror(errno)));
  auto screenshot = sdbus::createProxy(connection, owner, "/org/kde/KWin/ScreenShot2");
  Results results;
  try {
    if (window) {
      screenshot->callMethod("CaptureWindow")
          .onInterface("org.kde.KWin.ScreenShot2")
          .withTimeout(time_left(deadline))
          .withArguments(*window, options, sdbus::UnixFd(sending.fd))
          .storeResultsTo(results);
    } else {
      screenshot->callMethod("CaptureWorkspace")
          .onInterface("org.kde.KWin.ScreenShot2")
          .withTimeout(time_left(deadline))
          .withArguments(options, sdbus::UnixFd(sending.fd))
          .storeResultsTo(results);
    }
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
  return results;
}

// The pixels the reply describes, checked against the limits before any
// buffer is made, read whole and converted to RGBA.
Expected<RgbaImage, std::string> read_kwin_screenshot(const Results& results, const Fd& reading,
                                                      Clock::time_point deadline) {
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
}

Expected<std::string, std::string> info_string(const Results& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return unexpected(std::string("KWin omitted ") + key);
  if (!it->second.containsValueOfType<std::string>()) return unexpected(std::string("KWin returned invalid ") + key);
  return it->second.get<std::string>();
}

Expected<double, std::string> info_number(const Results& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return unexpected(std::string("KWin omitted ") + key);
  double v = 0;
  if (it->second.containsValueOfType<double>()) v = it->second.get<double>();
  else if (it->second.containsValueOfType<std::int32_t>()) v = it->second.get<std::int32_t>();
  else return unexpected(std::string("KWin returned invalid ") + key);
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0)
    return unexpected(std::string("KWin returned invalid ") + key);
  return v;
}

// KWin's "pid" when it gives one, else the pid another source reported.
Expected<std::uint32_t, std::string> info_pid(const Results& info, std::optional<std::uint32_t> fallback) {
  if (info.count("pid") != 0) return results_u32(info, "pid");
  if (fallback) return *fallback;
  return unexpected(std::string("KWin omitted pid"));
}

std::uint32_t round_clamped(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

Expected<Results, std::string> kwin_window_info(sdbus::IConnection& connection, const std::string& owner,
                                                const std::string& uuid, Clock::time_point deadline) {
  Results info;
  try {
    auto kwin = sdbus::createProxy(connection, owner, "/KWin");
    kwin->callMethod("getWindowInfo")
        .onInterface("org.kde.KWin")
        .withTimeout(time_left(deadline))
        .withArguments(uuid)
        .storeResultsTo(info);
  } catch (const sdbus::Error& e) {
    if (Clock::now() >= deadline) return unexpected(std::string(kTimedOut));
    return unexpected("KWin window lookup failed: " + e.getName() + ": " + e.getMessage());
  }
  return info;
}

}  // namespace

Expected<RgbaImage, std::string> capture_kwin_workspace(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  try {
    auto connection = open_kwin_bus(deadline);
    if (!connection) return unexpected(connection.error());
    auto owner = resolve_trusted_kwin_owner(**connection, deadline);
    if (!owner) return unexpected(owner.error());
    Results options;
    options["include-cursor"] = sdbus::Variant(false);
    options["native-resolution"] = sdbus::Variant(false);
    Fd reading;
    auto results = request_kwin_screenshot(**connection, *owner, std::nullopt, options, reading, deadline);
    if (!results) return unexpected(results.error());
    return read_kwin_screenshot(*results, reading, deadline);
  } catch (const sdbus::Error& e) {
    return unexpected(e.getName() + ": " + e.getMessage());
  }
}

bool kwin_uuid_eq(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view s) {
    while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
    return s;
  };
  return bare(a) == bare(b);
}

Expected<std::pair<std::uint32_t, std::uint32_t>, std::string> kwin_logical_capture_size(
    std::uint32_t iw, std::uint32_t ih, std::uint32_t ww, std::uint32_t wh, double scale) {
  if (!(scale > 0)) return unexpected(std::string("KWin returned invalid scale"));
  const std::uint32_t w = round_clamped(iw / scale), h = round_clamped(ih / scale);
  const auto near = [](std::uint32_t a, std::uint32_t b) { return (a > b ? a - b : b - a) <= 1; };
  if (near(w, ww) && near(h, wh)) return std::pair{ww, wh};
  return std::pair{w, h};
}

Expected<RgbaImage, std::string> capture_kwin_window(const std::string& window_uuid,
                                                     std::optional<std::uint32_t> fallback_pid,
                                                     std::optional<std::uint32_t> expected_pid,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  try {
    auto connection = open_kwin_bus(deadline);
    if (!connection) return unexpected(connection.error());
    auto& bus = **connection;
    auto owner = resolve_trusted_kwin_owner(bus, deadline);
    if (!owner) return unexpected(owner.error());
    auto before = kwin_window_info(bus, *owner, window_uuid, deadline);
    if (!before) return unexpected(before.error());
    if (before->empty()) return unexpected(std::string("KWin window no longer exists"));
    // The pixels come from whoever holds ScreenShot2: it must be KWin's
    // own proven connection.
    std::string screenshot_owner;
    sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(time_left(deadline))
        .withArguments(std::string("org.kde.KWin.ScreenShot2"))
        .storeResultsTo(screenshot_owner);
    if (screenshot_owner != *owner) return unexpected(std::string("KWin screenshot service has a different owner"));
    auto uuid = info_string(*before, "uuid");
    if (!uuid) return unexpected(uuid.error());
    if (!kwin_uuid_eq(*uuid, window_uuid)) return unexpected(std::string("KWin window identity mismatch"));
    auto pid = info_pid(*before, fallback_pid);
    if (!pid) return unexpected(pid.error());
    if (expected_pid && *expected_pid != *pid) return unexpected(std::string("KWin window PID mismatch"));

    Results options;
    options["include-decoration"] = sdbus::Variant(true);
    options["include-shadow"] = sdbus::Variant(false);
    options["include-cursor"] = sdbus::Variant(false);
    options["native-resolution"] = sdbus::Variant(false);
    Fd reading;
    auto results = request_kwin_screenshot(bus, *owner, window_uuid, options, reading, deadline);
    if (!results) return unexpected(results.error());
    auto captured = info_string(*results, "windowId");
    if (!captured) return unexpected(captured.error());
    if (!kwin_uuid_eq(*captured, window_uuid))
      return unexpected(std::string("KWin screenshot window identity mismatch"));
    auto image = read_kwin_screenshot(*results, reading, deadline);
    if (!image) return unexpected(image.error());

    // The same window, of the same process, after the pixels came.
    auto after = kwin_window_info(bus, *owner, window_uuid, deadline);
    if (!after) return unexpected(after.error());
    auto pid_after = info_pid(*after, fallback_pid);
    if (!pid_after) return unexpected(pid_after.error());
    if (*pid_after != *pid) return unexpected(std::string("KWin window changed during capture"));
    auto iw = results_u32(*results, "width");
    if (!iw) return unexpected(iw.error());
    auto ih = results_u32(*results, "height");
    if (!ih) return unexpected(ih.error());
    auto scale = info_number(*results, "scale");
    if (!scale) return unexpected(scale.error());
    auto ww = info_number(*after, "width");
    if (!ww) return unexpected(ww.error());
    auto wh = info_number(*after, "height");
    if (!wh) return unexpected(wh.error());
    auto target = kwin_logical_capture_size(*iw, *ih, round_clamped(*ww), round_clamped(*wh), *scale);
    if (!target) return unexpected(target.error());
    const auto [tw, th] = *target;
    if (image->width == tw && image->height == th) return image;
    if (tw == 0 || th == 0) return unexpected(std::string("KWin window has no size"));
    // Pixels stay RGBA: resampled here, encoded once by the caller.
    return core::image::resize_lanczos3(*image, tw, th);
  } catch (const sdbus::Error& e) {
    if (Clock::now() >= deadline) return unexpected(std::string(kTimedOut));
    return unexpected(e.getName() + ": " + e.getMessage());
  }
}

}  // namespace kiv::platform::capture
