// GTK on headless sway: window-relative extents over AT-SPI, and the Sway
// IPC positions that place them on the desktop. The Sway client proves that
// sway runs as the same user, so its half runs in a child process of the test
// binary that has taken sway's user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "atspi/native/frame_origin.hpp"
#include "compositor/sway_ipc.hpp"
#include "compositor/window_rect.hpp"
#include "desktop_support.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::Component;
using kiv::testing::shared_desktop;

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// In the child: become sway's user, point at sway, and check what the Sway
// IPC says about the fixture's two windows.
[[noreturn]] void sway_checks() {
  auto uid = static_cast<uid_t>(std::stoul(env("KIV_TEST_SWAY_UID")));
  passwd* pw = ::getpwuid(uid);
  gid_t gid = pw ? pw->pw_gid : uid;
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    std::fprintf(stderr, "cannot become the sway user\n");
    std::exit(2);
  }
  ::setenv("WAYLAND_DISPLAY", env("KIV_TEST_WAYLAND_DISPLAY").c_str(), 1);
  ::setenv("SWAYSOCK", env("KIV_TEST_SWAYSOCK").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", env("KIV_TEST_SWAY_RUNTIME").c_str(), 1);
  ::setenv("KIV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
  ::unsetenv("DISPLAY");
  session::detect_wayland_session();
  auto pid = static_cast<std::int32_t>(std::stol(env("KIV_TEST_SWAY_FIXTURE_PID")));
  // sway maps the second window once GTK has drawn into it: wait for it.
  Result<std::vector<compositor::SwayWindow>> windows = fail("not read");
  const compositor::SwayWindow* main = nullptr;
  const compositor::SwayWindow* second = nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (second == nullptr && std::chrono::steady_clock::now() < until) {
    windows = compositor::sway_windows(session::action_deadline_after(std::chrono::seconds(1)));
    if (!windows) {
      std::fprintf(stderr, "sway_windows: %s\n", windows.error().message().c_str());
      std::exit(1);
    }
    for (const auto& w : *windows) {
      if (w.pid == pid && w.name == "Kiv Fixture") main = &w;
      if (w.pid == pid && w.name == "Second") second = &w;
    }
    if (second == nullptr) ::usleep(20000);
  }
  if (main == nullptr || second == nullptr) {
    std::fprintf(stderr, "the fixture's windows (pid %d) are not in the tree:\n", pid);
    for (const auto& w : *windows) std::fprintf(stderr, "  %d '%s' %d,%d\n", w.pid, w.name.c_str(), w.x, w.y);
    std::exit(1);
  }
  // Tiled side by side (sway puts the new window beside whichever container
  // held the focus, so either may be on the left).
  if (second->x == main->x || second->width <= 0) {
    std::fprintf(stderr, "unexpected tiling %d %d\n", main->x, second->x);
    std::exit(1);
  }
  auto by_id = compositor::sway_window_by_id(second->id);
  auto by_title = compositor::sway_window_by_title("Second");
  auto chosen = compositor::sway_main_window_for_pid(pid);
  auto corner = compositor::compositor_window_rect(static_cast<std::uint32_t>(pid), 0, std::string("Second"));
  auto origin = atspi::window_frame_origin(static_cast<std::uint32_t>(pid), 0, std::string("Second"));
  bool ok = by_id && by_id->name == "Second" && by_title && by_title->id == second->id && chosen && corner &&
            corner->first == chosen->x && corner->second == chosen->y && origin &&
            // Element readings start at the content, inside border and title bar.
            *origin == atspi::Origin(chosen->x + chosen->content_x, chosen->y + chosen->content_y);
  std::fprintf(stderr, ok ? "sway ok\n" : "sway lookups disagree\n");
  std::exit(ok ? 0 : 1);
}

TEST(GtkOnSway, ExtentsAreWindowRelativeAndSwayPlacesTheWindows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!in_death_test_child()) {
    auto& desk = shared_desktop();
    ASSERT_TRUE(desk.require(Component::fixture | Component::sway_fixture));
    desk.export_environment(kiv::testing::Session::x11);
    ASSERT_TRUE(desk.fixture_command("open Second", kiv::testing::Fixture::wayland));
    // GTK on Wayland knows no global position: both frames report extents
    // relative to their own window, although sway tiles them side by side.
    auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
    ASSERT_TRUE(app && app->children);
    ASSERT_EQ(app->children->size(), 2u);
    for (const auto& frame : *app->children) {
      auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), frame).value());
      auto component = atspi::bounded_component_proxy(proxies.value());
      ASSERT_TRUE(component.ok());
      auto extents = atspi::bounded_get_extents(component.value(), atspi::CoordType::screen);
      ASSERT_TRUE(extents.ok());
      EXPECT_EQ(extents.value().x, 0);
      EXPECT_EQ(extents.value().y, 0);
      EXPECT_GT(extents.value().width, 0);
    }
    ::setenv("KIV_TEST_SWAY_UID", std::to_string(desk.sway_uid()).c_str(), 1);
    ::setenv("KIV_TEST_WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    ::setenv("KIV_TEST_SWAYSOCK", desk.swaysock().c_str(), 1);
    ::setenv("KIV_TEST_SWAY_RUNTIME", desk.sway_runtime_dir().c_str(), 1);
    ::setenv("KIV_TEST_SWAY_FIXTURE_PID", std::to_string(desk.sway_fixture_pid()).c_str(), 1);
  }
  EXPECT_EXIT(sway_checks(), ::testing::ExitedWithCode(0), "sway ok");
  if (!in_death_test_child()) {
    for (const char* v : {"KIV_TEST_SWAY_UID", "KIV_TEST_WAYLAND_DISPLAY", "KIV_TEST_SWAYSOCK", "KIV_TEST_SWAY_RUNTIME",
                          "KIV_TEST_SWAY_FIXTURE_PID"}) {
      ::unsetenv(v);
    }
    EXPECT_TRUE(shared_desktop().fixture_command("close Second", kiv::testing::Fixture::wayland));
  }
}

TEST(GtkOnSway, RootIsRefusedBySwaysPeerProof) {
  auto& desk = shared_desktop();
  ASSERT_TRUE(desk.require(Component::sway));
  if (::geteuid() == desk.sway_uid()) GTEST_SKIP() << "sway runs as this user";
  const char* names[] = {"WAYLAND_DISPLAY", "SWAYSOCK"};
  std::string saved[2] = {env(names[0]), env(names[1])};
  ::setenv("WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
  ::setenv("SWAYSOCK", desk.swaysock().c_str(), 1);
  auto r = compositor::sway_ipc_request(4, "", session::action_deadline_after(std::chrono::seconds(1)));
  for (int i = 0; i < 2; ++i) {
    if (saved[i].empty()) ::unsetenv(names[i]);
    else ::setenv(names[i], saved[i].c_str(), 1);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not verify same-user compositor peer");
}

}  // namespace
}  // namespace kiv::platform::test
