// The health checks' desktop probes: the KWin capture set-up (a private
// home with the switch file and desktop entries), and the niri IPC socket
// through a stand-in niri server, beside headless sway for the Wayland side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kiv/testing/desktop.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "../src/linux_health_probes.hpp"
#include "../src/linux_session.hpp"

namespace kiv::sdk {
namespace {

namespace fs = std::filesystem;
using kiv::testing::Component;
using kiv::testing::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kiv_health_desktop_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A unix socket served from this process: when `answer` is set, each client
// gets that line after its first request line; otherwise nothing is ever
// read or written (the connection waits in the backlog).
class StandInSocket {
 public:
  StandInSocket(const fs::path& path, std::string answer) : path_(path), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
    ok_ = true;
    if (!answer_.empty()) thread_ = std::thread([this] { serve(); });
  }
  ~StandInSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char c;
      while (::recv(client, &c, 1, 0) == 1 && c != '\n') request += c;
      if (request == "\"Version\"") (void)!::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  fs::path path_;
  std::string answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LinuxHealthKwin, TheDesktopEntryStateDecidesTheCaptureNote) {
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  const fs::path entry = home.path() / ".local/share/applications/ai.kiv.driver.desktop";
  const fs::path self = fs::read_symlink("/proc/self/exe");

  // Off: no switch file, a switch saying something else, or not KDE.
  EXPECT_FALSE(kwin_capture_entry_state());
  write_file(home.path() / ".kiv-driver/kwin-window-capture", "off\n");
  EXPECT_FALSE(kwin_capture_entry_state());
  write_file(home.path() / ".kiv-driver/kwin-window-capture", "  on\n");
  EXPECT_EQ(kwin_capture_mode(), KwinCaptureMode::on);
  {
    ScopedEnv gnome("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    EXPECT_FALSE(kwin_capture_entry_state());
  }

  const std::string base =
      "KWin capture is on (`kiv-driver kwin-capture on`): screenshots go through KWin ScreenShot2 first, with no "
      "portal request; the native tiers and the Screenshot portal are the fallback.";
  const std::string tail =
      ", so KWin 6.7 and older refuse this executable and capture falls back; run `kiv-driver kwin-capture on` again.";
  const std::string grants =
      "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management\n"
      "X-KDE-DBUS-Restricted-Interfaces= org.kde.KWin.ScreenShot2 ,org.kde.KWin.ScreenShot\n";
  struct Case {
    std::optional<std::string> file;
    std::string note;
  } cases[] = {
      {std::nullopt, base + " There is no desktop entry for it" + tail},
      {"[Desktop Entry]\nExec=/bin/true mcp\n" + grants,
       base + " The desktop entry " + entry.string() + " names another executable" + tail},
      {"[Desktop Entry]\nExec=\"" + self.string() + "\" mcp\nX-KDE-Wayland-Interfaces=org.kde.KWin.ScreenShot2\n",
       base + " The desktop entry " + entry.string() + " doesn't grant window management and ScreenShot2" + tail},
      // The grants count only inside [Desktop Entry].
      {"[Desktop Entry]\nExec=" + self.string() + "\n[Desktop Action x]\n" + grants,
       base + " The desktop entry " + entry.string() + " doesn't grant window management and ScreenShot2" + tail},
      // Both names in the Wayland list: KWin does not read a D-Bus grant there.
      {"[Desktop Entry]\nExec=" + self.string() +
           " mcp\nX-KDE-Wayland-Interfaces=org_kde_plasma_window_management,org.kde.KWin.ScreenShot2\n",
       base + " The desktop entry " + entry.string() + " doesn't grant window management and ScreenShot2" + tail},
      // A later Exec replaces an earlier one; a commented one counts for
      // nothing; lines are read trimmed.
      {"[Desktop Entry]\nExec=" + self.string() + "\nExec=/bin/true\n" + grants,
       base + " The desktop entry " + entry.string() + " names another executable" + tail},
      {"  [Desktop Entry]\r\n#Exec=/bin/true\nExec=/bin/true\n  Exec = " + self.string() + " mcp\r\n" + grants,
       base},
      // The last case leaves the granting entry in place for the check below.
      {"[Desktop Entry]\nExec=" + self.string() + " mcp\n" + grants, base},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(entry, ec);
    if (c.file) write_file(entry, *c.file);
    auto state = kwin_capture_entry_state();
    ASSERT_TRUE(state) << c.note;
    EXPECT_EQ(kwin_capture_note(*state), c.note);
  }

  // In a native Wayland session the KWin answer decides the capture check,
  // before any compositor or portal probe.
  ScopedEnv wayland("WAYLAND_DISPLAY", "/nonexistent/wayland-kiv");
  core::HealthCheck capture = run_linux_health_check("screen_capture_capability", WaylandMode::native);
  EXPECT_EQ(capture.status, core::HealthStatus::passing);
  EXPECT_EQ(capture.message, base);
}

TEST(LinuxHealthNiri, TheNoteSaysWhetherNiriServesThisSession) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  {
    ScopedEnv unset("NIRI_SOCKET", nullptr);
    EXPECT_FALSE(niri_session_note());
  }
  const fs::path niri_path = dir.path() / "niri.sock";
  const fs::path wayland_path = dir.path() / "wayland-kiv";
  StandInSocket niri(niri_path, "{\"Ok\":{\"Version\":\"stand-in\"}}\n");
  StandInSocket wayland(wayland_path, "unused\n");  // served by this same process
  StandInSocket silent(dir.path() / "silent.sock", "");
  ASSERT_TRUE(niri.ok() && wayland.ok() && silent.ok());

  ScopedEnv display("WAYLAND_DISPLAY", wayland_path.c_str());
  {
    ScopedEnv s("NIRI_SOCKET", niri_path.c_str());
    auto note = niri_session_note();
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "niri serves this session (its IPC socket " + niri_path.string() +
                         " and WAYLAND_DISPLAY belong to the same process): the niri adapter lists, focuses and types "
                         "into windows through niri.");
  }
  {
    ScopedEnv s("NIRI_SOCKET", (dir.path() / "silent.sock").c_str());
    auto note = niri_session_note();
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("did not answer within 1 second"), std::string::npos) << *note;
  }
  {
    ScopedEnv s("NIRI_SOCKET", (dir.path() / "absent.sock").c_str());
    auto note = niri_session_note();
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("cannot be reached"), std::string::npos) << *note;
  }
}

// On a real compositor that is not the niri peer: the back-end verdict keeps
// its message and gains the note.
TEST(LinuxHealthNiri, TheBackendCheckCarriesTheNoteOnHeadlessSway) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(Component::sway));
  TempDir dir;
  const fs::path niri_path = dir.path() / "niri.sock";
  StandInSocket niri(niri_path, "{\"Ok\":{\"Version\":\"stand-in\"}}\n");
  ASSERT_TRUE(niri.ok());
  ScopedEnv wayland("WAYLAND_DISPLAY", desk.wayland_display().c_str());
  ScopedEnv optin("KIV_DRIVER_RS_ENABLE_WAYLAND", "1");
  ScopedEnv s("NIRI_SOCKET", niri_path.c_str());
  core::HealthCheck backend = run_linux_health_check("wayland_backend", WaylandMode::native);
  EXPECT_EQ(backend.status, core::HealthStatus::passing) << backend.message;
  EXPECT_EQ(backend.message.rfind("All wlroots manager globals advertised (", 0), 0u) << backend.message;
  const std::string note = "). The niri IPC socket " + niri_path.string() +
                           " (NIRI_SOCKET) answers but is not served by the compositor of WAYLAND_DISPLAY, so the "
                           "niri adapter stays off for this session.";
  ASSERT_GE(backend.message.size(), note.size());
  EXPECT_EQ(backend.message.substr(backend.message.size() - note.size()), note);
}

}  // namespace
}  // namespace kiv::sdk
