#include "linux_health_probes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kiv/core/service/kwin_capture_gate.hpp"

namespace kiv::sdk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string trimmed(std::string s) {
  const char* space = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Reads a small regular file (never a pipe or device, which could block).
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 64 * 1024 || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<fs::path> applications_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
    return fs::path(data) / "applications";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home) / ".local/share/applications";
  return std::nullopt;
}

// The value of `key` in the [Desktop Entry] group, if present. Lines are
// read trimmed; a comment line is skipped, and a key given twice takes its
// later value, as KWin reads the entry.
std::optional<std::string> desktop_entry_value(const std::string& text, std::string_view key) {
  std::stringstream lines(text);
  bool in_group = false;
  std::optional<std::string> value;
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line = trimmed(raw);
    if (!line.empty() && line.front() == '[') {
      if (in_group) break;
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trimmed(line.substr(0, eq)) == key) value = trimmed(line.substr(eq + 1));
  }
  return value;
}

// The program of an Exec value: its first argument, quotes removed.
std::string exec_program(const std::string& exec) {
  std::string program;
  if (!exec.empty() && exec.front() == '"') {
    for (std::size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      program += exec[i];
    }
    return program;
  }
  return exec.substr(0, exec.find_first_of(" \t"));
}

bool same_file(const std::string& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// A connected unix stream socket at `path` within `deadline`, or -1.
int connect_unix(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN && Clock::now() < deadline) {  // a full backlog
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<pid_t> peer_pid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) return std::nullopt;
  return cred.pid;
}

int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Sends niri's Version request and waits for its one-line answer.
bool niri_answers(int fd, Clock::time_point deadline) {
  const std::string request = "\"Version\"\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, millis_left(deadline)) <= 0 && millis_left(deadline) == 0) return false;
      continue;
    }
    return false;
  }
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos && reply.size() < 4096) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return false;
    const int left = millis_left(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, left);
  }
  return reply.rfind("{\"Ok\"", 0) == 0;
}

std::optional<std::string> wayland_socket_path() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  if (display[0] == '/') return std::string(display);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return std::string(runtime) + "/" + display;
}

}  // namespace

std::optional<KwinCaptureEntry> kwin_capture_entry_state() {
  if (!core::xdg_desktop_kde_state()) return std::nullopt;
  const auto mode = kwin_capture_mode();
  // With the plain switch the person's portal refusal of screenshots wins;
  // "override-portal-deny" wants KWin capture regardless.
  if (mode == KwinCaptureMode::off || (mode == KwinCaptureMode::on && portal_denies_screenshots()))
    return std::nullopt;
  const auto folder = applications_folder();
  if (!folder) return std::nullopt;
  const fs::path path = *folder / "ai.kiv.driver.desktop";
  KwinCaptureEntry entry{KwinCaptureEntry::State::missing, path.string()};
  const auto text = read_small_file(path);
  if (!text) return entry;
  const auto exec = desktop_entry_value(*text, "Exec");
  if (!exec || !same_file(exec_program(*exec), "/proc/self/exe")) {
    entry.state = KwinCaptureEntry::State::other_executable;
    return entry;
  }
  // KWin reads the two grants from two keys: the Wayland protocol from the
  // Wayland list, the restricted D-Bus interface from the D-Bus list.
  auto lists = [&](std::string_view key, std::string_view wanted) {
    std::stringstream list(desktop_entry_value(*text, key).value_or(""));
    for (std::string name; std::getline(list, name, ',');)
      if (trimmed(name) == wanted) return true;
    return false;
  };
  const bool window_management = lists("X-KDE-Wayland-Interfaces", "org_kde_plasma_window_management");
  const bool screenshot = lists("X-KDE-DBUS-Restricted-Interfaces", "org.kde.KWin.ScreenShot2");
  entry.state = window_management && screenshot ? KwinCaptureEntry::State::in_order
                                                 : KwinCaptureEntry::State::lacks_grants;
  return entry;
}

std::string kwin_capture_note(const KwinCaptureEntry& entry) {
  std::string note =
      "KWin capture is on (`kiv-driver kwin-capture on`): screenshots go through KWin ScreenShot2 first, with no "
      "portal request; the native tiers and the Screenshot portal are the fallback.";
  std::string problem;
  switch (entry.state) {
    case KwinCaptureEntry::State::in_order:
      return note;
    case KwinCaptureEntry::State::missing:
      problem = "There is no desktop entry for it";
      break;
    case KwinCaptureEntry::State::other_executable:
      problem = "The desktop entry " + entry.path + " names another executable";
      break;
    case KwinCaptureEntry::State::lacks_grants:
      problem = "The desktop entry " + entry.path + " doesn't grant window management and ScreenShot2";
      break;
  }
  return note + " " + problem +
         ", so KWin 6.7 and older refuse this executable and capture falls back; run `kiv-driver kwin-capture on` "
         "again.";
}

std::optional<std::string> niri_session_note() {
  const char* socket = std::getenv("NIRI_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  const std::string path = socket;
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  const int niri = connect_unix(path, deadline);
  if (niri < 0)
    return "The niri IPC socket " + path + " (NIRI_SOCKET) cannot be reached, so the niri adapter (window list, focus "
           "and typing through niri) is off.";
  const bool answers = niri_answers(niri, deadline);
  const auto niri_pid = peer_pid(niri);
  ::close(niri);
  if (!answers)
    return "The niri IPC socket " + path + " (NIRI_SOCKET) did not answer within 1 second, so the niri adapter "
           "(window list, focus and typing through niri) is off.";
  std::optional<pid_t> compositor_pid;
  if (const auto wayland = wayland_socket_path()) {
    const int fd = connect_unix(*wayland, deadline);
    if (fd >= 0) {
      compositor_pid = peer_pid(fd);
      ::close(fd);
    }
  }
  if (!niri_pid || !compositor_pid || *niri_pid != *compositor_pid)
    return "The niri IPC socket " + path + " (NIRI_SOCKET) answers but is not served by the compositor of "
           "WAYLAND_DISPLAY, so the niri adapter stays off for this session.";
  return "niri serves this session (its IPC socket " + path + " and WAYLAND_DISPLAY belong to the same process): the "
         "niri adapter lists, focuses and types into windows through niri.";
}

}  // namespace kiv::sdk
