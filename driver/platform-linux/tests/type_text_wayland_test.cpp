// type_text on native Wayland through real headless sway: the text goes to
// the GTK fixture's entry through the guarded compositor run and the
// virtual keyboard, at once or paced, the result names the keyboard that
// typed it, a point given is clicked first to focus its field (on the
// window point sway's tree gives), the person's window gets the focus back,
// and a background call
// types nothing. A terminal is known by the names sway holds for its window. The entry is read back over AT-SPI.
//
// sway's IPC only talks to its own user: the typing half runs in a child
// process of this test binary as sway's user (TypeTextWaylandChild, which
// does nothing unless its environment names the steps).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_sway.hpp"
#include "focus/terminal_window.hpp"
#include "input/wayland_pointer.hpp"
#include "keyboard/key_outcomes.hpp"
#include "keyboard/tool_makers.hpp"
#include "process_probe_support.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "sway_child.hpp"

extern char** environ;

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

std::optional<focus::SwayFocusedWindow> sway_focused() {
  auto f = focus::sway_window_records(Clock::now() + 1s);
  if (!f || !*f) return std::nullopt;
  return **f;
}

// The shape sway 1.7 reports for a tiled window with a title bar: `rect`
// already below the title, `window_rect` from the container's top.
TEST(SwayTree, TheTitleBarIsCountedOnce) {
  const char* tree = R"({"id":1,"name":"root","rect":{"x":0,"y":0,"width":1280,"height":720},"nodes":[
    {"id":2,"name":"HEADLESS-1","nodes":[
      {"id":7,"name":"Kiv Fixture","app_id":"fixture","pid":40,
       "rect":{"x":0,"y":25,"width":1280,"height":695},"deco_rect":{"x":0,"y":0,"width":1280,"height":25},
       "window_rect":{"x":2,"y":0,"width":1276,"height":693}}]}]})";
  auto windows = compositor::parse_sway_tree(tree);
  ASSERT_TRUE(windows) << windows.error().message();
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].y + (*windows)[0].content_y, 25);
  EXPECT_EQ((*windows)[0].x + (*windows)[0].content_x, 2);
}

TEST(TypeTextWaylandChild, Steps) {
  const char* steps = std::getenv("KIV_TYPE_TEXT_WAYLAND_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by TypeTextWayland as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int ex = 0, ey = 0;
  in >> fixture >> ex >> ey;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto con = sway_container_of(fixture);
  ASSERT_TRUE(con);
  // The person works in foot, on a workspace of its own.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"foot", "--title=kiv terminal", "sleep", "60", nullptr};
  pid_t foot = -1;
  if (::posix_spawnp(&foot, "foot", &actions, nullptr, const_cast<char**>(argv), environ) != 0) foot = -1;
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(foot, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{foot};
  auto foot_con = sway_container_of(foot);
  ASSERT_TRUE(foot_con);
  ASSERT_TRUE(compositor::sway_ipc_request(
      0, "[con_id=" + std::to_string(*foot_con) + "] move container to workspace kivperson", Clock::now() + 2s));
  const focus::SwayFocusedWindow person{foot, *foot_con};
  // On native Wayland a terminal is known by the names sway holds for its
  // window: foot's title says "terminal", the GTK fixture's names do not.
  EXPECT_TRUE(focus::window_is_terminal_task(*foot_con));
  EXPECT_FALSE(focus::window_is_terminal_task(*con));
  ASSERT_TRUE(focus::sway_focus_container(foot, *foot_con, Clock::now() + 2s));

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  // The point click reads pixels of a screenshot this session took of the
  // window, at its own size.
  core::ScreenshotInput shot;
  shot.captured = true;
  ASSERT_TRUE(context->snapshots->store_snapshot(static_cast<std::int32_t>(fixture), *con,
                                                 std::make_shared<const core::ElementTable>(), std::nullopt, shot,
                                                 false));
  auto tool = keyboard::make_type_text_tool(context);
  const Json target = {{"pid", fixture}, {"window_id", *con}};
  struct Case {
    std::string text;
    std::uint64_t delay;
    std::string summary;
    bool at_entry = false;  // click the entry's middle first
  } cases[] = {
      {"pq", 0, "Typed 2 character(s) (via Wayland virtual-keyboard).", true},
      {"xy", 0, "Typed 2 character(s) (via Wayland virtual-keyboard)."},
      {"\xC3\xA9" "bc", 50, "Typed 3 character(s) (via Wayland virtual-keyboard)."},
  };
  for (const auto& c : cases) {
    Json args = target;
    args["text"] = c.text;
    args["delivery_mode"] = "foreground";
    args["delay_ms"] = c.delay;
    if (c.at_entry) {
      args["x"] = ex;
      args["y"] = ey;
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = call_tool(*tool, args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(result_text(r), c.summary);
    EXPECT_EQ(structured(r)["path"], "key_events");
    EXPECT_EQ(structured(r)["characters"], keyboard::count_characters(c.text));
    // Paced: a pause after each of the three characters.
    if (c.delay) {
      EXPECT_GE(took, 150ms);
    }
    EXPECT_EQ(sway_focused(), person);
  }
  // In the background nothing is typed: no focus-free route exists here.
  Json background = target;
  background["text"] = "zz";
  auto refused = call_tool(*tool, background);
  EXPECT_TRUE(refused.error()) << result_text(refused);
  EXPECT_EQ(structured(refused)["code"], "background_unavailable") << structured(refused).dump();
  EXPECT_EQ(sway_focused(), person);
  EXPECT_TRUE(focus::sway_focus_container(fixture, *con, Clock::now() + 2s));
}

std::pair<int, std::string> run_as_sway_user(const std::string& steps) {
  return test::run_self_in_sway_session("TypeTextWaylandChild.Steps", {"KIV_TYPE_TEXT_WAYLAND_STEPS=" + steps});
}

TEST(TypeTextWayland, ForegroundTextReachesTheConfirmedWindowAndBackgroundTypesNothing) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
  ASSERT_TRUE(app);
  auto entry = find_element(app->app.ref, "text");
  ASSERT_TRUE(entry);
  // The entry is emptied and the button holds the window's focus: only the
  // click at the entry's middle brings the keys to the entry.
  auto call = [&](const char* interface, const char* method, const std::string* text) {
    auto m = *connection().bus->new_call(entry->ref.bus_name, entry->ref.path, interface, method);
    if (text) m << *text;
    return connection().bus->call(m, 3s).ok();
  };
  const std::string empty;
  ASSERT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &empty));
  auto button = find_element(app->app.ref, "push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto grab = *connection().bus->new_call(button->ref.bus_name, button->ref.path, "org.a11y.atspi.Component",
                                          "GrabFocus");
  ASSERT_TRUE(connection().bus->call(grab, 3s).ok());
  auto e = screen_extents(entry->ref);
  ASSERT_TRUE(e);
  // GTK on sway reports window-relative extents: the window pixels the
  // point takes.
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << e->x + e->width / 2 << ' ' << e->y + e->height / 2;
  auto [status, output] = run_as_sway_user(steps.str());
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  auto read = [&]() -> std::string {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  };
  EXPECT_TRUE(eventually([&] { return read() == "pqxy\xC3\xA9" "bc"; })) << read();
  const std::string hello = "hello";
  EXPECT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &hello));
}

}  // namespace
}  // namespace kiv::platform::test
