// The element step of the native Wayland key and typing roads, and the
// walked-tree route of the background click, on real headless sway with the
// GTK fixture: inside the guarded compositor run the named element takes the
// keyboard focus (proven by its FOCUSED state) before a key goes out, an
// element that does not take it gets nothing, and a plain background click
// activates the element under the point through accessibility. Every effect
// is read back over AT-SPI.
//
// The driver proves compositor peers by user, so the steps run in a child of
// this test binary as sway's user. The accessibility bus admits only its own
// user: the child connects to it first, then gives up root.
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

#include "atspi/native/connection.hpp"
#include "atspi/native/element_ops.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/type_text_wayland.hpp"
#include "tools/wayland_delivery.hpp"
#include "sway_child.hpp"

extern char** environ;

namespace kiv::platform {
namespace {

using test::sway_container_of;

using namespace std::chrono_literals;
using compositor::Clock;

std::optional<test::FoundElement> fixture_element(pid_t fixture, const std::string& role,
                                                  const std::optional<std::string>& name = std::nullopt) {
  auto app = test::application_of(static_cast<std::uint32_t>(fixture));
  if (!app) return std::nullopt;
  return test::find_element(app->app.ref, role, name);
}

std::string value_of(const test::FoundElement& e) {
  auto v = atspi::read_value(e.ref);
  return v && *v ? **v : std::string("<unreadable>");
}

// The element's text once it reads `want`, or what it reads after a second
// (typed keys reach the application after the send returns).
std::string value_soon(const test::FoundElement& e, const std::string& want) {
  std::string now;
  for (int i = 0; i < 40; ++i) {
    now = value_of(e);
    if (now == want) break;
    std::this_thread::sleep_for(25ms);
  }
  return now;
}

// The label's text once it is no longer `before` (the application runs an
// action after it answers), or `before` after a second.
std::string label_after(const test::FoundElement& label, const std::string& before) {
  std::string now;
  for (int i = 0; i < 40; ++i) {
    now = test::name_of(label.ref);
    if (now != before) break;
    std::this_thread::sleep_for(25ms);
  }
  return now;
}

// The count of "Clicked <n>" (the fixture counts presses of its button).
int clicks_in(const std::string& text) {
  if (text.rfind("Clicked ", 0) != 0) return -1;
  return std::atoi(text.c_str() + 8);
}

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

// ---- the child half ---------------------------------------------------------

void give_up_root(uid_t uid) {
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
}

TEST(WaylandElementStepChild, Steps) {
  const char* steps = std::getenv("KIV_ELEMENT_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by WaylandElementStep as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  uid_t uid = 0;
  in >> fixture >> uid;
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  give_up_root(uid);
  if (HasFatalFailure()) return;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto con = sway_container_of(fixture);
  ASSERT_TRUE(con) << "the fixture's window is not in sway's tree";
  // The person's own window, on a workspace of its own so the fixture keeps
  // its size and widget places; it holds the focus before every run.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  };
  // The person's keyboard: headless sway's seat has none, and without one no
  // window holds the keyboard focus, so no element can show FOCUSED. A
  // virtual keyboard that stays attached (and sends nothing) stands in.
  Reap keyboard{spawn_quiet({"wtype", "-s", "120000"})};
  ASSERT_GT(keyboard.pid, 0) << "wtype did not start";
  const pid_t foot = spawn_quiet({"foot", "sleep", "120"});
  Reap reap{foot};
  ASSERT_GT(foot, 0) << "foot did not start";
  auto person_con = sway_container_of(foot);
  ASSERT_TRUE(person_con) << "foot's window is not in sway's tree";
  ASSERT_TRUE(compositor::sway_ipc_request(
      0, "[con_id=" + std::to_string(*person_con) + "] move container to workspace kivperson", Clock::now() + 2s));
  ASSERT_TRUE(focus::sway_focus_container(foot, *person_con, Clock::now() + 2s));
  const focus::SwayFocusedWindow person{foot, *person_con};

  // The status label (the parent set it to "Ready").
  auto label = fixture_element(fixture, "label", std::string("Ready"));
  auto button = fixture_element(fixture, "push button", std::string("Press me"));
  auto entry = fixture_element(fixture, "text");
  ASSERT_TRUE(label && button && entry);
  const auto pid = static_cast<std::uint32_t>(fixture);
  auto named = [](const test::FoundElement& e, std::uint64_t index) {
    return element::FocusTarget{e.ref, index, element::RecordedElement{e.role, e.name}};
  };

  const std::string before = test::name_of(label->ref);
  // Keys to a named element: the button takes the focus, then space presses
  // it; the entry takes it from the button, its text is selected and
  // replaced. Each run gives the person's window its focus back.
  {
    session::ActionScope scope(10s);
    auto pressed_run = tools::wayland_element_keys(pid, *con, {{"space"}}, named(*button, 1));
    ASSERT_TRUE(pressed_run) << pressed_run.error().message();
    EXPECT_EQ(pressed_run->delivery.route, "wayland_activate");
    EXPECT_NE(pressed_run->backend, 255) << "no keyboard back end reported the delivery";
    EXPECT_FALSE(pressed_run->delivery.restore_warning) << *pressed_run->delivery.restore_warning;
  }
  int presses = clicks_in(label_after(*label, before));
  EXPECT_GT(presses, clicks_in(before)) << "space did not press the focused button";
  EXPECT_EQ(sway_focused(), person);
  {
    session::ActionScope scope(20s);
    auto selected = tools::wayland_element_keys(pid, *con, {{"ctrl", "a"}}, named(*entry, 2));
    ASSERT_TRUE(selected) << selected.error().message();
    auto typed = tools::wayland_typing_task({"Zed \xC3\xA9t\xC3\xA9", named(*entry, 2), std::nullopt, *con, 0, pid});
    ASSERT_TRUE(typed) << typed.error().message();
    EXPECT_NE(typed->backend, 255);
  }
  EXPECT_EQ(value_soon(*entry, "Zed \xC3\xA9t\xC3\xA9"), "Zed \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(sway_focused(), person);
  {
    // Paced typing, one character at a time, into the same element (a GTK
    // entry selects its text when it takes the focus: the typing replaces it).
    session::ActionScope scope(20s);
    auto typed = tools::wayland_typing_task({"!?", named(*entry, 2), std::nullopt, *con, 60, pid});
    ASSERT_TRUE(typed) << typed.error().message();
  }
  EXPECT_EQ(value_soon(*entry, "!?"), "!?");

  // An element that cannot take the keyboard focus: nothing is pressed or
  // typed, the refusal names its index, and the person's focus comes back.
  {
    session::ActionScope scope(10s);
    auto keys = tools::wayland_element_keys(pid, *con, {{"space"}}, named(*label, 7));
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), "AT-SPI Component.GrabFocus returned false for element 7");
    auto typed = tools::wayland_typing_task({"lost", named(*label, 7), std::nullopt, *con, 0, pid});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "AT-SPI Component.GrabFocus returned false for element 7");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(value_of(*entry), "!?");
  EXPECT_EQ(clicks_in(test::name_of(label->ref)), presses) << "a key reached the button";
  EXPECT_EQ(sway_focused(), person);

  // The background click: the button under the point is activated through
  // accessibility, with no pointer input and no focus change; a point over
  // no element is declined (nothing to activate).
  auto b = test::screen_extents(button->ref);  // window pixels on sway
  ASSERT_TRUE(b);
  const double bx = b->x + b->width / 2.0, by = b->y + b->height / 2.0;
  auto hit = tools::wayland_atspi_point_click(pid, *con, bx, by);
  ASSERT_TRUE(std::holds_alternative<atspi::HitActivation>(hit))
      << (std::holds_alternative<Error>(hit) ? std::get<Error>(hit).message() : std::string("declined"));
  EXPECT_EQ(std::get<atspi::HitActivation>(hit).name, "Press me");
  EXPECT_EQ(clicks_in(label_after(*label, "Clicked " + std::to_string(presses))), presses + 1);
  ++presses;
  EXPECT_EQ(sway_focused(), person);
  EXPECT_TRUE(std::holds_alternative<atspi::Declined>(tools::wayland_atspi_point_click(pid, *con, -40, -40)));

  // Through the click road: a plain background click reports the route; a
  // double click or a right click is no plain click and has no background
  // road on this desktop; the foreground click presses the button with the
  // pointer at the measured point (the window placed where sway shows it).
  struct Case {
    const char* tool;
    std::uint32_t button, count;
    actions::RequestedMode mode;
    const char* path;
    int pressed;
  };
  const Case cases[] = {{"click", 1, 1, actions::RequestedMode::background, "wayland_atspi", 1},
                        {"double_click", 1, 2, actions::RequestedMode::background, "", 0},
                        {"right_click", 3, 1, actions::RequestedMode::background, "", 0},
                        {"click", 1, 1, actions::RequestedMode::foreground, "wayland_activate", 1}};
  for (const auto& c : cases) {
    session::ActionScope scope(10s);
    tools::WaylandPointerCall call{c.tool, pid, *con, bx, by, c.button, c.count, {}, c.mode};
    auto result = test::run_task(tools::wayland_pointer_click_road(call));
    auto s = test::structured(result);
    EXPECT_EQ(s.value("path", ""), c.path) << c.tool << ": " << test::result_text(result);
    if (c.path == std::string("wayland_atspi")) {
      EXPECT_EQ(s["hit"].value("name", ""), "Press me") << c.tool;
    }
    const std::string was = "Clicked " + std::to_string(presses);
    if (c.pressed == 0) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clicks_in(label_after(*label, was)), presses + c.pressed) << c.tool;
    presses += c.pressed;
  }
  EXPECT_EQ(sway_focused(), person);
}

// ---- the parent half ----------------------------------------------------------

std::pair<int, std::string> run_child(const std::string& steps) {
  auto& desk = kiv::testing::shared_desktop();
  // It starts as root: the accessibility bus admits only root; the child
  // drops to sway's user itself once it holds that connection.
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_ELEMENT_STEPS=" + steps};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  return test::run_self_in_sway_session("WaylandElementStepChild.Steps", std::move(env), false);
}

TEST(WaylandElementStep, NamedElementTakesTheFocusBeforeInputAndBackgroundClicksActivateThroughAccessibility) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << desk.sway_uid();
  ASSERT_TRUE(desk.fixture_command("label Ready", kiv::testing::Fixture::wayland));
  auto [status, output] = run_child(steps.str());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform
