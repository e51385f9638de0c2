// The screen-lock probe against stand-in screensaver and logind services,
// each on a private bus of its own (the "system" bus is a second private
// dbus-daemon named by DBUS_SYSTEM_BUS_ADDRESS).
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

#include "drag/drag_tools.hpp"
#include "focus/screen_lock.hpp"
#include "focus/screensaver.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/windows.hpp"

extern char** environ;

namespace kiv::platform::focus {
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

class ScreenLockProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kiv-lock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    session_bus_ = std::make_unique<BusDaemon>(dir_ / "session");
    system_bus_ = std::make_unique<BusDaemon>(dir_ / "system");
    ASSERT_TRUE(session_bus_->ready() && system_bus_->ready()) << "dbus-daemon did not start";
    env_.emplace_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_bus_->address().c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address().c_str()));
    env_.emplace_back(std::make_unique<ScopedEnv>("SWAYSOCK", nullptr));
    env_.emplace_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", nullptr));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "x11"));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", nullptr));
    session::detect_wayland_session();
  }
  void TearDown() override {
    stand_ins_.reset();
    env_.clear();
    session_bus_.reset();
    system_bus_.reset();
    std::filesystem::remove_all(dir_);
    session::detect_wayland_session();
  }
  StandIns& serve() {
    stand_ins_ = std::make_unique<StandIns>(session_bus_->address(), system_bus_->address());
    return *stand_ins_;
  }

  std::filesystem::path dir_;
  std::unique_ptr<BusDaemon> session_bus_, system_bus_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<StandIns> stand_ins_;
};

const std::string kLocked = "screen_locked: the session screensaver reports itself active, so nothing was sent or captured";

TEST_F(ScreenLockProbe, ActiveScreensaverRefusesWhateverTheLeniency) {
  auto& s = serve();
  s.freedesktop_active = true;
  EXPECT_EQ(check_screen_lock(0, true), kLocked);
  EXPECT_EQ(check_screen_lock(2, std::string("desktop input addresses no window")), kLocked);
  s.freedesktop_active = false;
  EXPECT_EQ(check_screen_lock(0, std::string("no read-back")), std::nullopt);
}

TEST_F(ScreenLockProbe, ScreensaverChoiceFollowsTheDesktop) {
  auto& s = serve();
  s.gnome_active = true;
  {
    ScopedEnv d("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    EXPECT_EQ(check_screen_lock(0, true), kLocked);
  }
  {
    ScopedEnv d("XDG_CURRENT_DESKTOP", "gnome");  // lower case: the freedesktop service
    EXPECT_EQ(check_screen_lock(0, true), std::nullopt);
  }
}

TEST_F(ScreenLockProbe, OwnerInAnotherSessionIsUndetermined) {
  auto& s = serve();
  s.freedesktop_active = true;
  s.owner_session = "/org/freedesktop/login1/session/c2";
  const std::string refusal =
      "foreground_unavailable: the lock state is unknown (org.freedesktop.ScreenSaver.GetActive: its owner runs in "
      "logind session /org/freedesktop/login1/session/c2, not this process's /org/freedesktop/login1/session/_31) "
      "and the target's focus was not read back";
  EXPECT_EQ(check_screen_lock(0, std::string("why")), refusal);
  EXPECT_EQ(check_screen_lock(0, false), refusal);
  EXPECT_EQ(check_screen_lock(0, true), std::nullopt);
  EXPECT_EQ(check_screen_lock(1, std::string("the body activates the target itself")), std::nullopt);
  EXPECT_EQ(s.get_active_calls.load(), 0);  // never asked an unproven owner
}

TEST_F(ScreenLockProbe, MissingScreensaverAndExpiredDeadline) {
  auto missing = check_screen_lock(0, std::string("why"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("foreground_unavailable: the lock state is unknown (org.freedesktop.ScreenSaver.GetActive: "
                           "org.freedesktop.DBus.Error.NameHasNoOwner",
                           0),
            0u)
      << *missing;

  serve().freedesktop_active = true;
  session::ActionScope expired(0ms);
  EXPECT_EQ(check_screen_lock(0, std::string("why")),
            "foreground_unavailable: the lock state is unknown (org.freedesktop.ScreenSaver.GetActive: "
            "org.freedesktop.ScreenSaver did not answer within 0ns) and the target's focus was not read back");
}

TEST_F(ScreenLockProbe, SwayReportsNoLockState) {
  serve().freedesktop_active = true;
  ScopedEnv sway("SWAYSOCK", "");
  EXPECT_EQ(check_screen_lock(0, std::string("why")),
            "foreground_unavailable: the lock state is unknown (this compositor reports no lock state) and the "
            "target's focus was not read back");
  EXPECT_EQ(check_screen_lock(0, true), std::nullopt);
  EXPECT_EQ(check_screen_lock(2, std::string("desktop input addresses no window")), std::nullopt);
}

// Desktop-scope pointer moves and wheel steps (and clicks) go to the person's own pointer:
// a locked session refuses them before anything is sent.
TEST_F(ScreenLockProbe, DesktopPointerMovesAndWheelStepsAreRefusedWhileLocked) {
  auto& s = serve();
  s.freedesktop_active = true;
  const int before = s.get_active_calls.load();
  struct Case {
    const char* name;
    std::shared_ptr<core::DriverTool> tool;
    nlohmann::json args;
  };
  const std::vector<Case> cases = {
      {"move_cursor", drag::make_move_cursor_tool(nullptr), {{"scope", "desktop"}, {"x", 10}, {"y", 10}}},
      {"scroll", tools::make_scroll_tool(nullptr),
       {{"scope", "desktop"}, {"x", 10}, {"y", 10}, {"direction", "down"}, {"amount", 1}}},
      {"click", tools::make_click_tool(nullptr), {{"scope", "desktop"}, {"x", 10}, {"y", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::call_tool(*c.tool, c.args);
    EXPECT_TRUE(r.error());
    EXPECT_NE(test::result_text(r).find(kLocked), std::string::npos) << test::result_text(r);
  }
  EXPECT_EQ(s.get_active_calls.load(), before + 3);
}

// A capture-bound desktop click in a locked session is refused before the
// binding, so the capture is not spent and still answers afterwards.
TEST_F(ScreenLockProbe, LockedDesktopClickLeavesItsCaptureUnspent) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::x11));
  ScopedEnv display("DISPLAY", desk.display().c_str());
  session::detect_wayland_session();
  auto size = x11::x11_screen_size();
  ASSERT_TRUE(size);
  auto registry = core::CaptureRegistry::create({});
  ASSERT_TRUE(registry);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->captures = *registry;
  auto png = core::image::encode_rgba_to_png(core::image::filled(8, 6, 40, 80, 120));
  ASSERT_TRUE(png);
  auto transform = core::capture_scale_transform(8, 6, size->first, size->second);
  ASSERT_TRUE(transform);
  const nlohmann::json owner = {{"_session_id", "locked"}};
  auto id = (*registry)->register_capture(owner, *png, core::CaptureTarget{}, 8, 6, size->first, size->second,
                                          *transform);
  ASSERT_TRUE(id);

  auto& s = serve();
  s.freedesktop_active = true;
  auto click = tools::make_click_tool(context);
  auto r = test::call_tool(
      *click, {{"scope", "desktop"}, {"x", 4}, {"y", 3}, {"capture_id", *id}, {"_session_id", "locked"}});
  EXPECT_TRUE(r.error());
  EXPECT_NE(test::result_text(r).find(kLocked), std::string::npos) << test::result_text(r);

  auto parsed = core::parse_capture_id(*id);
  ASSERT_TRUE(parsed);
  auto session = (*registry)->session_of_args(owner);
  ASSERT_TRUE(session);
  EXPECT_TRUE((*registry)->lookup(*parsed, *session)) << "the refused click spent its capture";
}

// Desktop-scope keys and text go to whatever holds the keyboard focus: a
// locked session refuses them before anything is sent.
TEST_F(ScreenLockProbe, DesktopKeysAndTextAreRefusedWhileLocked) {
  auto& s = serve();
  s.freedesktop_active = true;
  const int before = s.get_active_calls.load();
  struct Case {
    const char* name;
    std::shared_ptr<core::DriverTool> tool;
    nlohmann::json args;
  };
  const std::vector<Case> cases = {
      {"press_key", keyboard::make_press_key_tool(nullptr), {{"scope", "desktop"}, {"key", "Return"}}},
      {"hotkey", keyboard::make_hotkey_tool(nullptr), {{"scope", "desktop"}, {"keys", {"ctrl", "v"}}}},
      {"type_text", keyboard::make_type_text_tool(nullptr), {{"scope", "desktop"}, {"text", "secret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::call_tool(*c.tool, c.args);
    EXPECT_TRUE(r.error());
    EXPECT_NE(test::result_text(r).find(kLocked), std::string::npos) << test::result_text(r);
  }
  EXPECT_EQ(s.get_active_calls.load(), before + static_cast<int>(cases.size()));
}

TEST(ScreensaverLimit, Formatting) {
  struct Case {
    std::chrono::nanoseconds limit;
    const char* text;
  } cases[] = {{250ms, "250ms"}, {249871us, "249.871ms"}, {1500ms, "1.5s"}, {0ns, "0ns"}, {12us, "12µs"}, {7ns, "7ns"}};
  for (const auto& c : cases) EXPECT_EQ(format_limit(c.limit), c.text);
}

}  // namespace
}  // namespace kiv::platform::focus
