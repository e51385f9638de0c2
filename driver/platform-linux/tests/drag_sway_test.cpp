// The drag tool's window drag with native Wayland input on headless sway: a
// background drag without the driver's compositor is refused before any
// input; a foreground drag is delivered by the virtual pointer into the
// window at its own pixels. The Sway client proves that sway runs as the
// same user, so the tool runs in a child process that has taken sway's user;
// a native GTK window of the test's own records the events.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/testing/line_child.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::Component;
using kiv::testing::shared_desktop;

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void fail_child(const std::string& why) {
  std::fprintf(stderr, "drag on sway: %s\n", why.c_str());
  std::exit(1);
}

[[noreturn]] void window_drags_on_sway() {
  auto uid = static_cast<uid_t>(std::stoul(env("KIV_TEST_SWAY_UID")));
  passwd* pw = ::getpwuid(uid);
  gid_t gid = pw ? pw->pw_gid : uid;
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) fail_child("cannot become sway's user");
  ::setenv("WAYLAND_DISPLAY", env("KIV_TEST_WAYLAND_DISPLAY").c_str(), 1);
  ::setenv("SWAYSOCK", env("KIV_TEST_SWAYSOCK").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", env("KIV_TEST_SWAY_RUNTIME").c_str(), 1);
  ::setenv("KIV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("KIV_INJECT_SOCKET");
  session::detect_wayland_session();
  const auto pid = static_cast<std::int32_t>(std::stol(env("KIV_TEST_PROBE_PID")));
  std::int64_t window = -1;
  for (int i = 0; i < 500 && window < 0; ++i) {
    auto windows = compositor::sway_windows(session::action_deadline_after(1s));
    if (!windows) fail_child("sway_windows: " + windows.error().message());
    for (const auto& w : *windows)
      if (w.pid == pid && w.width > 0) window = w.id;
    if (window < 0) std::this_thread::sleep_for(20ms);
  }
  if (window < 0) fail_child("the probe's window is not in sway's tree");

  auto tool = drag::make_drag_tool(std::make_shared<core::PlatformToolContext>());
  Json args{{"pid", pid},        {"window_id", window}, {"from_x", 100},    {"from_y", 80},
            {"to_x", 300},       {"to_y", 120},         {"duration_ms", 200}, {"steps", 8},
            {"_native_window_pixels", true}};
  // In the background only the driver's compositor could deliver.
  auto r = call_tool(*tool, args);
  if (!r.error() || structured(r)["code"] != "background_unavailable") fail_child("background: " + result_text(r));

  args["delivery_mode"] = "foreground";
  r = call_tool(*tool, args);
  const std::string want = "\u2705 Posted drag (left) to pid " + std::to_string(pid) +
                           " from (100, 80) \u2192 (300, 120) in 200ms / 8 steps.";
  if (r.error() || result_text(r) != want || r.structured) fail_child("foreground: " + result_text(r));
  std::fprintf(stderr, "drag ok\n");
  std::exit(0);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DragOnSway, BackgroundIsRefusedAndForegroundDragsInTheWindowsPixels) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<TempDir> dir;
  std::string events;
  std::unique_ptr<kiv::testing::LineChild> probe;
  if (!in_death_test_child()) {
    auto& desk = shared_desktop();
    ASSERT_TRUE(desk.require(Component::sway));
    dir.emplace();
    events = dir->path() + "/events";
    passwd* pw = ::getpwuid(desk.sway_uid());
    const gid_t gid = pw ? pw->pw_gid : desk.sway_uid();
    ASSERT_EQ(::chown(dir->path().c_str(), desk.sway_uid(), gid), 0);
    probe = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=" + std::to_string(desk.sway_uid()), "--regid=" + std::to_string(gid),
        "--init-groups", "/usr/bin/env", "-i", "XDG_RUNTIME_DIR=" + desk.sway_runtime_dir(),
        "WAYLAND_DISPLAY=" + desk.wayland_display(), "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "HOME=" + dir->path(),
        "/usr/bin/python3", std::string(KIV_PLATFORM_TEST_DIR) + "/pointer_probe.py", events});
    ASSERT_EQ(probe->first_line(), "ready");
    ::setenv("KIV_TEST_SWAY_UID", std::to_string(desk.sway_uid()).c_str(), 1);
    ::setenv("KIV_TEST_WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    ::setenv("KIV_TEST_SWAYSOCK", desk.swaysock().c_str(), 1);
    ::setenv("KIV_TEST_SWAY_RUNTIME", desk.sway_runtime_dir().c_str(), 1);
    ::setenv("KIV_TEST_PROBE_PID", std::to_string(probe->pid()).c_str(), 1);
  }
  EXPECT_EXIT(window_drags_on_sway(), ::testing::ExitedWithCode(0), "drag ok");
  if (!in_death_test_child()) {
    for (const char* v : {"KIV_TEST_SWAY_UID", "KIV_TEST_WAYLAND_DISPLAY", "KIV_TEST_SWAYSOCK", "KIV_TEST_SWAY_RUNTIME",
                          "KIV_TEST_PROBE_PID"})
      ::unsetenv(v);
    // Only the foreground drag reached the window: one press at the start,
    // motions on the way, one release at the end.
    std::vector<std::string> log;
    for (int i = 0; i < 250; ++i) {
      log = lines_of(events);
      if (!log.empty() && log.back().rfind("release", 0) == 0) break;
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> buttons;
    std::size_t motions_while_held = 0;
    bool held = false;
    for (const auto& line : log) {
      if (line.rfind("press", 0) == 0 || line.rfind("release", 0) == 0) buttons.push_back(line);
      if (line.rfind("press", 0) == 0) held = true;
      if (line.rfind("release", 0) == 0) held = false;
      if (held && line.rfind("motion", 0) == 0) ++motions_while_held;
    }
    EXPECT_EQ(buttons, (std::vector<std::string>{"press 100 80 1", "release 300 120 1"}));
    EXPECT_GE(motions_while_held, 8u);
    probe.reset();
  }
}

}  // namespace
}  // namespace kiv::platform::test
