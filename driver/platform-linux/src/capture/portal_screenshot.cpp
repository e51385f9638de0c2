#include "capture/portal_screenshot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/bus_probe.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"

namespace kiv::platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

std::string denied(const std::string& why) {
  return "xdg-desktop-portal Screenshot denied: " + why +
         ". Grant screenshot permission for this process in the desktop's privacy settings and retry.";
}

const char* const kNotGranted =
    "xdg-desktop-portal Screenshot not granted: the portal ended the request without a screenshot and gave no "
    "reason. Check the portal backend logs or the desktop's screenshot permission.";

std::chrono::microseconds time_left(Clock::time_point deadline) {
  return std::max(std::chrono::microseconds(1),
                  std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the file the portal named, within the capture size limit. The file
// must be a regular file of this user written since the request began.
std::optional<std::vector<std::uint8_t>> read_portal_file(const std::string& path,
                                                          std::chrono::system_clock::time_point asked) {
  const std::uint64_t limit = core::CaptureRegistryConfig{}.max_total_bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  // A file older than the request (with a second's slack for coarse file
  // system clocks) is not the screenshot of this request.
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  if (written + std::chrono::seconds(1) < asked) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > limit) return std::nullopt;
  }
  // Delete only the PNG that was read: the same file (not one put in its
  // place since) and holding a PNG signature.
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  struct stat now {};
  if (bytes.size() >= 8 && std::equal(kSignature, kSignature + 8, bytes.begin()) &&
      ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    ::unlink(path.c_str());
  return bytes;
}

}  // namespace

std::optional<std::string> portal_file_path(const std::string& uri) {
  static constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  const std::string rest = uri.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string encoded = rest.substr(slash);
  if (const auto end = encoded.find_first_of("?#"); end != std::string::npos) encoded.resize(end);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size() || hex(encoded[i + 1]) < 0 || hex(encoded[i + 2]) < 0) return std::nullopt;
    path += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
    i += 2;
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<std::string> portal_handle_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t random[10];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::string token = "kivsh_";
  for (auto b : random) token += kAlphabet[b % 62];
  return token;
}

PortalScreenshotResult portal_screenshot(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto asked = std::chrono::system_clock::now();
  // The D-Bus client's own connect waits without limit: the bus is probed
  // first within the request's time.
  const auto address = dbus::session_bus_address();
  if (!address) return PortalUnavailable{};
  if (dbus::probe_bus(*address, deadline).kind != dbus::ProbeOutcome::Kind::answered) return PortalUnavailable{};
  auto token = portal_handle_token();
  if (!token) return PortalUnavailable{};
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(*address);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // The answer counts only from the connection that owns the portal's
    // name, and that connection must be this user's.
    std::string owner;
    bus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(time_left(deadline))
        .withArguments(std::string(kPortal))
        .storeResultsTo(owner);
    std::uint32_t owner_uid = 0;
    bus->callMethod("GetConnectionUnixUser")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(time_left(deadline))
        .withArguments(owner)
        .storeResultsTo(owner_uid);
    if (owner_uid != ::geteuid()) return PortalUnavailable{};

    std::string sender = connection->getUniqueName();
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    const std::string expected_path = std::string(kPortalPath) + "/request/" + sender + "/" + *token;

    struct Response {
      std::uint32_t code = 0;
      std::map<std::string, sdbus::Variant> results;
      bool malformed = false;
    };
    std::optional<Response> response;
    std::string handle_path = expected_path;
    auto slot = connection->addMatch(
        "type='signal',interface='org.freedesktop.portal.Request',member='Response'",
        [&](sdbus::Message& message) {
          if (response || message.getSender() != owner) return;
          const std::string path = message.getPath();
          if (path != expected_path && path != handle_path) return;
          Response r;
          try {
            message >> r.code >> r.results;
          } catch (const sdbus::Error&) {
            r.malformed = true;
          }
          response = std::move(r);
        });

    auto portal = sdbus::createProxy(*connection, kPortal, kPortalPath);
    std::map<std::string, sdbus::Variant> options;
    options["handle_token"] = sdbus::Variant(*token);
    options["modal"] = sdbus::Variant(false);
    options["interactive"] = sdbus::Variant(false);
    sdbus::ObjectPath returned;
    portal->callMethod("Screenshot")
        .onInterface("org.freedesktop.portal.Screenshot")
        .withTimeout(time_left(deadline))
        .withArguments(std::string(), options)
        .storeResultsTo(returned);
    handle_path = returned;

    while (!response) {
      while (!response && connection->processPendingRequest()) {
      }
      if (response) break;
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return PortalUnavailable{};
      auto poll_data = connection->getEventLoopPollData();
      pollfd p{poll_data.fd, poll_data.events, 0};
      int timeout = static_cast<int>(std::min<std::int64_t>(remaining.count() + 1, 2147483647));
      if (const int own = poll_data.getPollTimeout(); own >= 0) timeout = std::min(timeout, own);
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return PortalUnavailable{};
    }
    if (response->malformed) return PortalUnavailable{};
    if (response->code == 1) return PortalFailed{denied("Portal request was cancelled")};
    if (response->code == 2) return PortalFailed{kNotGranted};
    // Codes above 2 are not defined; the route is passed over.
    if (response->code != 0) return PortalUnavailable{};
    auto uri = response->results.find("uri");
    if (uri == response->results.end() || !uri->second.containsValueOfType<std::string>()) return PortalUnavailable{};
    auto path = portal_file_path(uri->second.get<std::string>());
    if (!path) return PortalUnavailable{};
    auto bytes = read_portal_file(*path, asked);
    if (!bytes) return PortalUnavailable{};
    return PortalImage{std::move(*bytes)};
  } catch (const sdbus::Error& e) {
    const std::string name = e.getName();
    if (name == "org.freedesktop.portal.Error.NotAllowed" || name == "org.freedesktop.portal.Error.Cancelled") {
      const std::string text = e.getMessage().empty() ? "no description" : e.getMessage();
      return PortalFailed{denied("Portal request failed: " + name + ": " + text)};
    }
    return PortalUnavailable{};
  } catch (const std::exception&) {
    return PortalUnavailable{};
  }
}

}  // namespace kiv::platform::capture
