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
#include "screensaver_stand_in.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/windows.hpp"

extern char** environ;

namespace kiv::platform::focus {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;

using test::BusDaemon;
using test::StandIns;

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
