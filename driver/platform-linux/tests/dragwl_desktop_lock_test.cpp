// A desktop drag never goes into a locked session: with the session's
// screensaver active (a stand-in on a private bus, logind likewise on a
// second one) the drag is refused before any input, and the person's
// pointer stays where it was; once the screensaver is off the same drag is
// delivered.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"
#include "screensaver_stand_in.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"

extern char** environ;

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;


std::pair<int, int> core_pointer() {
  auto conn = x11::XConnection::open();
  if (!conn) return {-1, -1};
  auto p = conn->reply(xcb_query_pointer(conn->get(), conn->root()), xcb_query_pointer_reply, "QueryPointer");
  if (!p) return {-1, -1};
  return {(*p)->root_x, (*p)->root_y};
}

TEST(DragwlDesktopLock, ALockedSessionGetsNoDesktopDrag) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-dragwl-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      session::detect_wayland_session();
    }
  } cleanup{dir};
  BusDaemon session_bus(dir / "session"), system_bus(dir / "system");
  ASSERT_TRUE(session_bus.ready() && system_bus.ready()) << "dbus-daemon did not start";
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str());
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str());
  ScopedEnv sway("SWAYSOCK", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv type("XDG_SESSION_TYPE", "x11");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  session::detect_wayland_session();
  StandIns stand_ins(session_bus.address(), system_bus.address());
  stand_ins.freedesktop_active = true;

  auto tool = drag::make_drag_tool(nullptr);
  const Json args{{"scope", "desktop"}, {"from_x", 1100}, {"from_y", 760}, {"to_x", 1150},
                  {"to_y", 770},         {"duration_ms", 0}, {"steps", 2}};
  const auto before = core_pointer();
  auto r = call_tool(*tool, args);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r),
            "screen_locked: the session screensaver reports itself active, so nothing was sent or captured");
  EXPECT_GT(stand_ins.get_active_calls.load(), 0);
  EXPECT_EQ(core_pointer(), before);

  stand_ins.freedesktop_active = false;
  r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Dragged on the desktop.");
  EXPECT_EQ(core_pointer(), std::make_pair(1150, 770));
}

}  // namespace
}  // namespace kiv::platform::test
