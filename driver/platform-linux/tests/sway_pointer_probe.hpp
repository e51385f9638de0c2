// A native GTK window of the tests' own on sway that writes every pointer
// event it gets to a file ("enter x y", "motion x y", "press x y button",
// "release x y button"), started as sway's user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compositor/sway_ipc.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"

#include "kiv/testing/desktop.hpp"
#include "kiv/testing/line_child.hpp"

namespace kiv::platform::test {

// The lines the probe wrote so far.
inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Starts the probe as sway's user with `home` as its home (handed to that
// user) and `events` as its log; null when the folder cannot be handed over.
inline std::unique_ptr<kiv::testing::LineChild> start_sway_pointer_probe(const std::string& home,
                                                                          const std::string& events) {
  auto& desk = kiv::testing::shared_desktop();
  passwd* pw = ::getpwuid(desk.sway_uid());
  const gid_t gid = pw ? pw->pw_gid : desk.sway_uid();
  if (::chown(home.c_str(), desk.sway_uid(), gid) != 0) return nullptr;
  return std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
      "/usr/bin/setpriv", "--reuid=" + std::to_string(desk.sway_uid()), "--regid=" + std::to_string(gid),
      "--init-groups", "/usr/bin/env", "-i", "XDG_RUNTIME_DIR=" + desk.sway_runtime_dir(),
      "WAYLAND_DISPLAY=" + desk.wayland_display(), "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "HOME=" + home,
      "/usr/bin/python3", std::string(KIV_PLATFORM_TEST_DIR) + "/pointer_probe.py", events});
}

// What a death-test child that acts on sway needs to find it and the probe.
inline void export_sway_probe_env(pid_t probe) {
  auto& desk = kiv::testing::shared_desktop();
  ::setenv("KIV_TEST_SWAY_UID", std::to_string(desk.sway_uid()).c_str(), 1);
  ::setenv("KIV_TEST_WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
  ::setenv("KIV_TEST_SWAYSOCK", desk.swaysock().c_str(), 1);
  ::setenv("KIV_TEST_SWAY_RUNTIME", desk.sway_runtime_dir().c_str(), 1);
  ::setenv("KIV_TEST_PROBE_PID", std::to_string(probe).c_str(), 1);
}

inline void clear_sway_probe_env() {
  for (const char* v : {"KIV_TEST_SWAY_UID", "KIV_TEST_WAYLAND_DISPLAY", "KIV_TEST_SWAYSOCK", "KIV_TEST_SWAY_RUNTIME",
                        "KIV_TEST_PROBE_PID"})
    ::unsetenv(v);
}

// In the death-test child that acts on sway: becomes sway's user, points
// this process at sway's session with native input on, and finds the
// probe's window; the window's id, or why it could not.
inline kiv::Expected<std::int64_t, std::string> enter_sway_probe_session() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const auto uid = static_cast<uid_t>(std::stoul(env("KIV_TEST_SWAY_UID")));
  passwd* pw = ::getpwuid(uid);
  gid_t gid = pw ? pw->pw_gid : uid;
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
    return kiv::unexpected(std::string("cannot become sway's user"));
  ::setenv("WAYLAND_DISPLAY", env("KIV_TEST_WAYLAND_DISPLAY").c_str(), 1);
  ::setenv("SWAYSOCK", env("KIV_TEST_SWAYSOCK").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", env("KIV_TEST_SWAY_RUNTIME").c_str(), 1);
  ::setenv("KIV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("KIV_INJECT_SOCKET");
  session::detect_wayland_session();
  const auto pid = static_cast<std::int32_t>(std::stol(env("KIV_TEST_PROBE_PID")));
  for (int i = 0; i < 500; ++i) {
    auto windows = compositor::sway_windows(session::action_deadline_after(std::chrono::seconds(1)));
    if (!windows) return kiv::unexpected("sway_windows: " + windows.error().message());
    for (const auto& w : *windows)
      if (w.pid == pid && w.width > 0) return std::int64_t{w.id};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return kiv::unexpected(std::string("the probe's window is not in sway's tree"));
}

}  // namespace kiv::platform::test
