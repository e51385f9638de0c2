#include "kiv/testing/desktop.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "service.hpp"

namespace kiv::testing {
namespace {

bool running(pid_t pid) {
  char s = detail::process_state(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

TEST(Desktop, X11DesktopWithFixtureAnswersCommands) {
  auto& desk = shared_desktop();
  ASSERT_TRUE(desk.require(Component::fixture));
  EXPECT_EQ(desk.display().rfind(':', 0), 0u);
  EXPECT_NE(desk.session_bus_address().find("unix:"), std::string::npos);
  EXPECT_NE(desk.atspi_bus_address().find("unix:"), std::string::npos);
  ASSERT_GT(desk.fixture_pid(), 0);
  EXPECT_TRUE(running(desk.fixture_pid()));
  EXPECT_NE(desk.fixture_xid(), 0u);

  std::string answer;
  ASSERT_TRUE(desk.fixture_command("label Testing", Fixture::x11, &answer));
  EXPECT_EQ(answer, "ok label");
  ASSERT_TRUE(desk.fixture_command("hang 300", Fixture::x11, &answer));
  EXPECT_EQ(answer, "hanging 300");
  ASSERT_TRUE(desk.wait_fixture_answer("ok hang"));
  ASSERT_TRUE(desk.fixture_command("open Second", Fixture::x11, &answer));
  EXPECT_EQ(answer.rfind("ok open ", 0), 0u);
  ASSERT_TRUE(desk.fixture_command("close Second"));
  ASSERT_TRUE(desk.fixture_command("label Ready"));

  auto env = desk.environment(Session::x11);
  bool has_display = false;
  for (const auto& [k, v] : env) has_display = has_display || (k == "DISPLAY" && v == desk.display());
  EXPECT_TRUE(has_display);
}

TEST(Desktop, HeadlessSwayWithFixture) {
  auto& desk = shared_desktop();
  ASSERT_TRUE(desk.require(Component::sway_fixture));
  struct stat st {};
  ASSERT_EQ(::stat(desk.wayland_display().c_str(), &st), 0) << desk.wayland_display();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, desk.sway_uid());
  EXPECT_TRUE(running(desk.sway_pid()));
  EXPECT_TRUE(running(desk.sway_fixture_pid()));
  EXPECT_EQ(desk.wayland_display_name().rfind("wayland-", 0), 0u);
}

TEST(Desktop, StopEndsEverySessionItStarted) {
  Desktop desk;
  ASSERT_TRUE(desk.require(Component::atspi));
  auto leaders = desk.service_pids();
  ASSERT_EQ(leaders.size(), 2u);  // dbus-daemon and the AT-SPI launcher
  // The launcher's own bus daemon and the registry live in its session.
  EXPECT_GE(detail::session_members(leaders[1]).size(), 2u);
  desk.stop();
  for (pid_t leader : leaders) {
    EXPECT_FALSE(running(leader)) << leader;
    EXPECT_TRUE(detail::session_members(leader).empty()) << leader;
  }
  EXPECT_TRUE(desk.service_pids().empty());
}

}  // namespace
}  // namespace kiv::testing
