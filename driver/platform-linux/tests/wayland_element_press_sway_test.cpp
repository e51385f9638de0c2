// Element presses by element token on real headless sway with the GTK
// fixture: the element's centre comes from its window reading placed by the
// origin sway gives the window, and the press goes through the compositor's
// foreground route. A foreground click and a double click on the fixture's
// button land on it (its status label counts the presses), a right click
// reaches the same point with the right button (the button, which answers
// only the left one, counts nothing), and every run gives the person's
// window its focus back. A modified element press, a background pointer
// press and a press at a row scrolled out of its list (no frame on the
// screen) are refused with nothing sent.
//
// The driver proves compositor peers by user, so the tool calls run in a
// child of this test binary as sway's user. The accessibility bus admits
// only its own user: the child connects to it first, then gives up root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi/native/connection.hpp"
#include "atspi/native/element_ops.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/point_hit.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/pointer_tools.hpp"

extern char** environ;

namespace kiv::platform {
namespace {

using test::sway_window_of;

using namespace std::chrono_literals;
using compositor::Clock;

pid_t spawn_quiet(const std::vector<const char*>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::optional<focus::SwayFocusedWindow> sway_focused() {
  auto f = focus::sway_window_records(Clock::now() + 1s);
  if (!f || !*f) return std::nullopt;
  return **f;
}

// The count of "Clicked <n>" on the status label; 0 for any other text.
int clicks_in(const std::string& text) {
  if (text.rfind("Clicked ", 0) != 0) return 0;
  return std::atoi(text.c_str() + 8);
}

// The label's count once it reaches `want`, or what it shows after a second
// (the application handles the press after the send returns).
int clicks_soon(const test::FoundElement& label, int want) {
  int now = 0;
  for (int i = 0; i < 40; ++i) {
    now = clicks_in(test::name_of(label.ref));
    if (now == want) break;
    std::this_thread::sleep_for(25ms);
  }
  return now;
}

// ---- the child half ---------------------------------------------------------

void give_up_root(uid_t uid) {
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
}

TEST(WaylandElementPressChild, Steps) {
  const char* steps = std::getenv("KIV_ELEMENT_PRESS_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by WaylandElementPress as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  uid_t uid = 0;
  in >> fixture >> uid;
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  give_up_root(uid);
  if (HasFatalFailure()) return;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto fixture_window = sway_window_of(fixture);
  ASSERT_TRUE(fixture_window) << "the fixture's window is not in sway's tree";
  const auto con = static_cast<std::uint64_t>(fixture_window->id);

  // The person's own window, on a workspace of its own; it holds the focus
  // before every press and must hold it again afterwards.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  };
  // It opens on that workspace, so the fixture keeps its size and layout.
  ASSERT_TRUE(compositor::sway_ipc_request(0, "workspace kivperson", Clock::now() + 2s));
  const pid_t foot = spawn_quiet({"foot", "sleep", "120"});
  Reap reap{foot};
  ASSERT_GT(foot, 0) << "foot did not start";
  auto person_window = sway_window_of(foot);
  ASSERT_TRUE(person_window) << "foot's window is not in sway's tree";
  const auto person_con = static_cast<std::uint64_t>(person_window->id);
  ASSERT_TRUE(compositor::sway_ipc_request(
      0, "[con_id=" + std::to_string(person_con) + "] move container to workspace kivperson", Clock::now() + 2s));
  ASSERT_TRUE(focus::sway_focus_container(foot, person_con, Clock::now() + 2s));
  const focus::SwayFocusedWindow person{foot, person_con};

  auto app = test::application_of(static_cast<std::uint32_t>(fixture));
  ASSERT_TRUE(app);
  auto label = test::find_element(app->app.ref, "label", std::string("Ready"));
  auto button = test::find_element(app->app.ref, "push button", std::string("Press me"));
  ASSERT_TRUE(label && button);
  const auto pid = static_cast<std::uint32_t>(fixture);

  // The element tokens an agent reads from the window's snapshot.
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("wayland-element-press");
  WindowReadRequest request;
  request.pid = pid;
  request.window_id = con;
  auto read = read_window_elements(request, *context->snapshots, std::nullopt);
  ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
  std::map<std::string, std::string> tokens;
  std::string last_row;  // the list's last row, scrolled out of the window
  for (const auto& e : read.elements) {
    tokens.emplace(e.role + "/" + e.name.value_or(""), e.token);
    if (e.role == "list item") last_row = e.token;
  }
  ASSERT_TRUE(tokens.count("push button/Press me"));
  const std::string token = tokens["push button/Press me"];

  // The button's placement: its window reading (GTK on sway reports window
  // pixels for both frames) placed by the content origin sway shows, read
  // once two readings in a row agree.
  struct Where {
    atspi::Extents extents;
    std::int32_t origin_x = 0, origin_y = 0;
    bool operator==(const Where& o) const {
      return extents.x == o.extents.x && extents.y == o.extents.y && extents.width == o.extents.width &&
             extents.height == o.extents.height && origin_x == o.origin_x && origin_y == o.origin_y;
    }
  };
  auto where = [&]() -> std::optional<Where> {
    std::optional<Where> last;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      auto e = test::screen_extents(button->ref);
      auto w = sway_window_of(fixture);
      if (!e || !w) continue;
      Where now{*e, w->x + w->content_x, w->y + w->content_y};
      if (last && *last == now) return now;
      last = now;
    }
    return std::nullopt;
  };
  auto settled = where();
  ASSERT_TRUE(settled);
  const double cx = settled->extents.x + settled->extents.width / 2.0;
  const double cy = settled->extents.y + settled->extents.height / 2.0;
  auto placed = pointer::element_placement({button->ref.bus_name, button->ref.path}, con, pid);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_DOUBLE_EQ(placed->window_center.first, cx);
  EXPECT_DOUBLE_EQ(placed->window_center.second, cy);
  EXPECT_EQ(placed->screen.x, settled->extents.x + settled->origin_x);
  EXPECT_EQ(placed->screen.y, settled->extents.y + settled->origin_y);
  // Without the owner the compositor proves no origin: no placement.
  EXPECT_FALSE(pointer::element_placement({button->ref.bus_name, button->ref.path}, con, 0));
  EXPECT_FALSE(pointer::element_placement({button->ref.bus_name, button->ref.path}, con, pid + 100000));

  auto click = tools::make_click_tool(context);
  auto right_click = tools::make_right_click_tool(context);
  auto double_click = tools::make_double_click_tool(context);
  // The fixture counts every press of its life; one press through
  // accessibility shows where the count stands.
  ASSERT_TRUE(atspi::perform_action(button->ref));
  int presses = 0;
  for (int i = 0; i < 40 && presses == 0; ++i, std::this_thread::sleep_for(25ms))
    presses = clicks_in(test::name_of(label->ref));
  ASSERT_GT(presses, 0) << "the button did not answer its accessibility action";
  const Json expected_point = Json::array(
      {settled->origin_x + static_cast<int>(cx), settled->origin_y + static_cast<int>(cy)});

  // Foreground presses at the element's centre: the left click counts one,
  // the double click two, the right click none; the person's window has the
  // focus back after each.
  struct Case {
    core::DriverTool* tool;
    const char* verb;
    int pressed;
  };
  const Case cases[] = {{click.get(), "Clicked element [", 1},
                        {double_click.get(), "Double-clicked element [", 2},
                        {right_click.get(), "Right-clicked element [", 0}};
  for (const auto& c : cases) {
    auto r = test::call_tool(*c.tool, Json{{"pid", pid}, {"element_token", token}, {"delivery_mode", "foreground"}});
    ASSERT_FALSE(r.error()) << c.verb << ": " << test::result_text(r);
    const std::string text = test::result_text(r);
    EXPECT_EQ(text.rfind(c.verb, 0), 0u) << text;
    EXPECT_NE(text.find("(delivery_mode=foreground, path=wayland_activate)"), std::string::npos) << text;
    auto s = test::structured(r);
    EXPECT_EQ(s.value("path", ""), "wayland_activate") << s.dump();
    EXPECT_EQ(s["screen_point"], expected_point) << c.verb << s.dump();
    if (c.pressed == 0) std::this_thread::sleep_for(300ms);
    EXPECT_EQ(clicks_soon(*label, presses + c.pressed), presses + c.pressed) << c.verb;
    presses = clicks_in(test::name_of(label->ref));
    EXPECT_EQ(sway_focused(), person) << c.verb;
  }

  // Refused with nothing sent: a modified press (the pointer route cannot
  // hold keys) and a pointer press in the background (the seat's pointer is
  // the person's).
  auto modified = test::call_tool(
      *click, Json{{"pid", pid}, {"element_token", token}, {"modifier", Json::array({"ctrl"})},
                   {"delivery_mode", "foreground"}});
  EXPECT_TRUE(modified.error());
  EXPECT_EQ(test::result_text(modified),
            "AT-SPI element click failed: modified element clicks are unavailable on native Wayland: the pointer "
            "route cannot carry keyboard modifier state");
  auto modified_right = test::call_tool(
      *right_click, Json{{"pid", pid}, {"element_token", token}, {"modifier", Json::array({"shift"})},
                         {"delivery_mode", "foreground"}});
  EXPECT_EQ(test::result_text(modified_right),
            "AT-SPI element click failed: modified element clicks are unavailable on native Wayland: the pointer "
            "route cannot carry keyboard modifier state");
  for (auto* tool : {double_click.get(), right_click.get()}) {
    auto background = test::call_tool(*tool, Json{{"pid", pid}, {"element_token", token}});
    EXPECT_TRUE(background.error()) << test::result_text(background);
    EXPECT_EQ(test::structured(background).value("code", ""), "background_unavailable")
        << test::structured(background).dump();
  }
  // A row scrolled out of its list reports no frame on the screen: there is
  // no point to press.
  ASSERT_FALSE(last_row.empty());
  auto away = test::call_tool(*double_click,
                              Json{{"pid", pid}, {"element_token", last_row}, {"delivery_mode", "foreground"}});
  EXPECT_TRUE(away.error());
  EXPECT_EQ(test::result_text(away).rfind("AT-SPI element click failed: element screen bounds unavailable", 0), 0u)
      << test::result_text(away);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clicks_in(test::name_of(label->ref)), presses) << "a refused press reached the button";
  EXPECT_EQ(sway_focused(), person);
}

// ---- the parent half ----------------------------------------------------------

TEST(WaylandElementPress, ForegroundElementPressesLandOnTheElementAndRefusalsSendNothing) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  ASSERT_TRUE(desk.fixture_command("label Ready", kiv::testing::Fixture::wayland));
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << desk.sway_uid();
  // It starts as root: the accessibility bus admits only root; the child
  // drops to sway's user itself once it holds that connection.
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_ELEMENT_PRESS_STEPS=" + steps.str()};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = test::run_self_in_sway_session("WaylandElementPressChild.Steps", std::move(env), false);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform
