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
#include "tool_test_support.hpp"
#include "x11/connection.hpp"

extern char** environ;

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;

// A private dbus-daemon on a socket in `dir`; stopped and reaped on scope exit.
class BusDaemon {
 public:
  explicit BusDaemon(const std::filesystem::path& socket) {
    address_ = "unix:path=" + socket.string();
    std::string addr_arg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addr_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Ready once a client connects.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      try {
        auto probe = sdbus::createSessionBusConnectionWithAddress(address_);
        ready_ = true;
        break;
      } catch (const sdbus::Error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ~BusDaemon() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string address_;
};

// Stand-in screensaver (both well-known names) on one bus and logind on the
// other, served from this process.
class StandIns {
 public:
  StandIns(const std::string& session_address, const std::string& system_address) {
    saver_conn_ = sdbus::createSessionBusConnectionWithAddress(session_address);
    serve_saver("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", freedesktop_);
    serve_saver("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", gnome_);
    saver_conn_->enterEventLoopAsync();

    login_conn_ = sdbus::createSessionBusConnectionWithAddress(system_address);
    login_conn_->requestName("org.freedesktop.login1");
    login_ = sdbus::createObject(*login_conn_, "/org/freedesktop/login1");
    login_->registerMethod("GetSessionByPID")
        .onInterface("org.freedesktop.login1.Manager")
        .implementedAs([this](std::uint32_t pid) {
          // The screensaver's owner is asked for first, this process second.
          int n = calls_++;
          return sdbus::ObjectPath(n % 2 == 0 ? owner_session : "/org/freedesktop/login1/session/_31");
        });
    login_->finishRegistration();
    login_conn_->enterEventLoopAsync();
  }
  ~StandIns() {
    saver_conn_->leaveEventLoop();
    login_conn_->leaveEventLoop();
  }

  std::atomic<bool> freedesktop_active{false};
  std::atomic<bool> gnome_active{false};
  std::atomic<int> get_active_calls{0};
  std::string owner_session = "/org/freedesktop/login1/session/_31";

 private:
  struct Saver {
    std::unique_ptr<sdbus::IObject> object;
  };
  void serve_saver(const std::string& name, const std::string& path, Saver& saver) {
    saver_conn_->requestName(name);
    saver.object = sdbus::createObject(*saver_conn_, path);
    auto* flag = name == "org.gnome.ScreenSaver" ? &gnome_active : &freedesktop_active;
    saver.object->registerMethod("GetActive").onInterface(name).implementedAs([this, flag] {
      ++get_active_calls;
      return flag->load();
    });
    saver.object->finishRegistration();
  }

  std::unique_ptr<sdbus::IConnection> saver_conn_, login_conn_;
  Saver freedesktop_, gnome_;
  std::unique_ptr<sdbus::IObject> login_;
  std::atomic<int> calls_{0};
};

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
