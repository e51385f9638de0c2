// invoke_menu on native Wayland: the target window is activated before the
// menu walk. On real headless sway with the GTK fixture's menu bar window
// (the person's window focused on another workspace), the call focuses the
// exact container and the item runs, read back over AT-SPI; a KWin window
// is activated through KWin's window management (a stand-in: KWin cannot
// run here), any other window through the compositor adapters.
//
// sway's IPC talks only to its own user and the accessibility bus only to
// root: the sway half runs in a child of this test binary that connects to
// the accessibility bus first, then gives up root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/connection.hpp"
#include "compositor/kwin_window_management.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_activate.hpp"
#include "focus/compositor_kwin.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "kwin_window_management_stand_in.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"

extern char** environ;

namespace kiv::platform {
namespace {

using test::sway_window_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using compositor::Clock;
using kiv::testing::ScopedEnv;

constexpr const char* kTitle = "Menus Sway";

// ---- the child half ---------------------------------------------------------

std::optional<compositor::SwayWindow> sway_window_titled(const std::string& title) {
  for (int i = 0; i < 200; ++i) {
    if (auto w = compositor::sway_window_by_title(title); w && w->width > 0) return w;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::optional<focus::SwayFocusedWindow> sway_focused() {
  auto f = focus::sway_window_records(Clock::now() + 1s);
  if (!f || !*f) return std::nullopt;
  return **f;
}

// Whether a label of the fixture reads `text` within 2 s.
bool label_reads(pid_t fixture, const std::string& text) {
  for (int i = 0; i < 40; ++i) {
    if (auto app = test::application_of(static_cast<std::uint32_t>(fixture)))
      if (test::find_element(app->app.ref, "label", text)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

pid_t spawn_foot() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"foot", "sleep", "120", nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "foot", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(InvokeMenuSwayChild, Steps) {
  const char* steps = std::getenv("KIV_INVOKE_MENU_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by InvokeMenuSway";
  std::istringstream in(steps);
  pid_t fixture = 0;
  uid_t uid = 0;
  in >> fixture >> uid;
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());

  auto menus = sway_window_titled(kTitle);
  ASSERT_TRUE(menus) << "the menu bar window is not in sway's tree";
  ASSERT_EQ(menus->pid, fixture);
  const focus::SwayFocusedWindow target{fixture, static_cast<std::uint64_t>(menus->id)};
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } foot{spawn_foot()};
  ASSERT_GT(foot.pid, 0) << "foot did not start";
  auto person = sway_window_of(foot.pid);
  ASSERT_TRUE(person) << "foot's window is not in sway's tree";
  ASSERT_TRUE(compositor::sway_ipc_request(
      0, "[con_id=" + std::to_string(person->id) + "] move container to workspace kivperson", Clock::now() + 2s));
  const focus::SwayFocusedWindow person_focus{foot.pid, static_cast<std::uint64_t>(person->id)};

  auto tool = tools::make_invoke_menu_tool(nullptr);
  struct Case {
    const char* name;
    Json path;
    Json mode;  // null: not given
    std::string effect_label;
  } cases[] = {
      // Without a mode native Wayland still takes the foreground way.
      {"default mode", Json::array({"File", "Save As..."}), Json(), "Activated Save As..."},
      {"foreground", Json::array({"Edit", "Copy"}), Json("foreground"), "Activated Copy"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(focus::sway_focus_container(foot.pid, person_focus.con_id, Clock::now() + 2s)) << c.name;
    ASSERT_EQ(sway_focused(), person_focus) << c.name;
    Json args{{"pid", fixture}, {"window_id", menus->id}, {"path", c.path}};
    if (!c.mode.is_null()) args["delivery_mode"] = c.mode;
    auto r = test::call_tool(*tool, args);
    ASSERT_FALSE(r.error()) << c.name << ": " << test::result_text(r);
    auto s = test::structured(r);
    EXPECT_EQ(s["delivery_mode"], "foreground") << c.name;
    EXPECT_EQ(s["effect"], "unverifiable") << c.name;
    EXPECT_NE(test::result_text(r).find("(delivery_mode=foreground)"), std::string::npos) << test::result_text(r);
    // The window was activated, and stays so: there is no focus to give back.
    EXPECT_EQ(sway_focused(), target) << c.name;
    EXPECT_TRUE(label_reads(fixture, c.effect_label)) << c.name;
  }

  // A container of another process is refused before anything is activated.
  ASSERT_TRUE(focus::sway_focus_container(foot.pid, person_focus.con_id, Clock::now() + 2s));
  auto foreign = test::call_tool(*tool, Json{{"pid", fixture}, {"window_id", person->id}, {"path", {"File", "New"}}});
  EXPECT_EQ(test::result_text(foreign), "invoke_menu: window_id does not belong to pid");
  EXPECT_EQ(sway_focused(), person_focus);
  EXPECT_FALSE(label_reads(fixture, "Activated New"));
}

// ---- the parent half ----------------------------------------------------------

TEST(InvokeMenuSway, TheWindowIsActivatedAndTheItemRuns) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  ASSERT_TRUE(desk.fixture_command(std::string("menubar ") + kTitle, kiv::testing::Fixture::wayland));
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << desk.sway_uid();
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_INVOKE_MENU_STEPS=" + steps.str()};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = test::run_self_in_sway_session("InvokeMenuSwayChild.Steps", std::move(env), false);
  (void)desk.fixture_command(std::string("close ") + kTitle, kiv::testing::Fixture::wayland);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// ---- the KWin branch --------------------------------------------------------

TEST(WaylandMenuActivation, KwinWindowsThroughKwinOthersThroughTheCompositorAdapters) {
  char tmpl[] = "/tmp/kiv-menu-kwin-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  fs::create_directories(dir + "/.kiv-driver");
  const std::string wayland = dir + "/wayland-kwin";
  {
    ScopedEnv home("HOME", dir.c_str()), display("WAYLAND_DISPLAY", wayland.c_str()), sway("SWAYSOCK", nullptr),
        niri("NIRI_SOCKET", nullptr), inject("KIV_INJECT_SOCKET", nullptr);
    auto capture = [&](const char* word) { std::ofstream(dir + "/.kiv-driver/kwin-window-capture") << word << "\n"; };
    capture("override-portal-deny");
    auto& registry = compositor::kwin_id_registry();
    registry.reset();
    const std::uint64_t target = *registry.intern("{aaaaaaaa-menu}");
    const std::uint64_t other = *registry.intern("{bbbbbbbb-menu}");
    test::KwinWmConfig config;
    config.windows.push_back({"{aaaaaaaa-menu}", 10u, false});
    config.windows.push_back({"{bbbbbbbb-menu}", 11u, true});
    auto wm = std::make_unique<test::KwinWindowManagementStandIn>(wayland, config);
    ASSERT_TRUE(focus::kwin_window_id_live(target));

    // The KWin window of the pid: KWin is asked to activate it and confirms.
    auto done = focus::activate_wayland_window(target, 10);
    EXPECT_TRUE(done) << done.error().message();
    ASSERT_EQ(wm->log().size(), 1u);
    EXPECT_EQ(wm->log()[0], "set_state {aaaaaaaa-menu} 1 1");

    // A window of another pid is not activated.
    auto foreign = focus::activate_wayland_window(other, 10);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "foreground_unavailable: window " + std::to_string(other) +
                                             " no longer exists or belongs to another process");
    EXPECT_EQ(wm->log().size(), 1u);

    // Without KWin capture the id is no live KWin window, and no compositor
    // adapter here can address it: nothing is sent.
    capture("off");
    auto unaddressed = focus::activate_wayland_window(target, 10);
    ASSERT_FALSE(unaddressed);
    EXPECT_EQ(unaddressed.error().message(),
              "foreground_unavailable: no Wayland compositor adapter can activate exact window " +
                  std::to_string(target) + " of pid 10");
    EXPECT_EQ(wm->log().size(), 1u);
    wm.reset();
    registry.reset();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv::platform
