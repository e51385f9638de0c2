// The held-button tools with native Wayland input on headless sway: the
// press, the drag and the release go through one persistent virtual pointer
// that sway lists as an input device exactly while the button is held, and a
// driver session's end lets go of it. The Sway client proves that sway runs
// as the same user, so the tools run in a child process that has taken
// sway's user; a native GTK window of the test's own records the events.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "input/persistent_vptr.hpp"
#include "kiv/testing/line_child.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "sway_pointer_probe.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::Component;
using kiv::testing::shared_desktop;

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void fail_child(const std::string& why) {
  std::fprintf(stderr, "held buttons on sway: %s\n", why.c_str());
  std::exit(1);
}

// sway's virtual pointer devices (its input list).
int virtual_pointers() {
  auto reply = compositor::sway_ipc_request(100, "", session::action_deadline_after(1s));
  if (!reply) fail_child("get_inputs: " + reply.error().message());
  int n = 0;
  for (const auto& input : Json::parse(*reply))
    if (input.value("type", "") == "pointer" && input.value("identifier", "").find("virtual") != std::string::npos) ++n;
  return n;
}

bool virtual_pointers_become(int n) {
  for (int i = 0; i < 250; ++i) {
    if (virtual_pointers() == n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

[[noreturn]] void held_trio_on_sway() {
  auto entered = enter_sway_probe_session();
  if (!entered) fail_child(entered.error());
  const std::int64_t window = *entered;
  const auto pid = static_cast<std::int32_t>(std::stol(env("KIV_TEST_PROBE_PID")));
  if (virtual_pointers() != 0) fail_child("sway lists a virtual pointer before the press");

  auto context = std::make_shared<core::PlatformToolContext>();
  auto down = drag::make_mouse_button_down_tool(context);
  auto move = drag::make_mouse_drag_tool(context);
  auto up = drag::make_mouse_button_up_tool(context);
  auto args = [&](const std::string& cursor, double x, double y) {
    return Json{{"session", cursor}, {"pid", pid}, {"window_id", window}, {"x", x}, {"y", y},
                {"_native_window_pixels", true}};
  };

  auto r = call_tool(*down, args("wl-trio", 100, 80));
  if (r.error() || structured(r)["held"] != true) fail_child("mouse_button_down: " + result_text(r));
  if (!virtual_pointers_become(1)) fail_child("no virtual pointer while the button is held");
  r = call_tool(*down, args("wl-trio", 100, 80));
  if (result_text(r) != "Cursor 'wl-trio' already has a held mouse button. Call mouse_button_up first.")
    fail_child("second press: " + result_text(r));

  Json to = args("wl-trio", 300, 120);
  to["duration_ms"] = 200;
  to["steps"] = 8;
  r = call_tool(*move, to);
  if (r.error() || structured(r)["held"] != true || structured(r)["x"] != 300.0)
    fail_child("mouse_drag: " + result_text(r));
  // The same device carries the drag: the connection stays between calls.
  if (virtual_pointers() != 1) fail_child("the drag did not keep the one virtual pointer");

  r = call_tool(*up, Json{{"session", "wl-trio"}});
  if (r.error() || structured(r)["held"] != false) fail_child("mouse_button_up: " + result_text(r));
  if (!virtual_pointers_become(0)) fail_child("the virtual pointer outlived the release");
  // No record and nothing held by the pointer either.
  r = call_tool(*up, Json{{"session", "wl-trio"}});
  if (result_text(r) != "No mouse button is currently held for cursor 'wl-trio'.")
    fail_child("second release: " + result_text(r));

  // A driver session that ends with its button down lets go of it.
  Json right = args("wl-ending", 50, 60);
  right["button"] = "right";
  r = call_tool(*down, right);
  if (r.error()) fail_child("mouse_button_down (ending): " + result_text(r));
  if (!virtual_pointers_become(1)) fail_child("no virtual pointer for the ending session");
  if (auto said = drag::release_session_held_buttons("wl-ending", *context)) fail_child("session end: " + *said);
  if (input::persistent_pointer_claimed("wl-ending")) fail_child("the session's hold outlived its end");
  if (!virtual_pointers_become(0)) fail_child("the virtual pointer outlived the session");
  std::fprintf(stderr, "held ok\n");
  std::exit(0);
}

// A native GTK window of the test's own on sway records what the held
// button does to it: the press where mouse_button_down said, motions on the
// way, the release where the drag ended; and the right button let go when
// the driver session ends.
TEST(HeldButtonsOnSway, OnePersistentPointerFromPressToReleaseAndSessionEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<TempDir> dir;
  std::string events;
  std::unique_ptr<kiv::testing::LineChild> probe;
  if (!in_death_test_child()) {
    auto& desk = shared_desktop();
    ASSERT_TRUE(desk.require(Component::sway));
    dir.emplace();
    events = dir->path() + "/events";
    probe = start_sway_pointer_probe(dir->path(), events);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->first_line(), "ready");
    export_sway_probe_env(probe->pid());
  }
  EXPECT_EXIT(held_trio_on_sway(), ::testing::ExitedWithCode(0), "held ok");
  if (!in_death_test_child()) {
    clear_sway_probe_env();
    std::vector<std::string> log;
    for (int i = 0; i < 250; ++i) {
      log = lines_of(events);
      if (!log.empty() && log.back() == "release 50 60 3") break;
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> buttons;
    std::size_t motions_while_held = 0;
    bool held = false;
    for (const auto& line : log) {
      if (line.rfind("press", 0) == 0 || line.rfind("release", 0) == 0) buttons.push_back(line);
      if (line.rfind("press", 0) == 0) held = true;
      if (line.rfind("release", 0) == 0) held = false;
      if (held && line.rfind("motion", 0) == 0) ++motions_while_held;
    }
    EXPECT_EQ(buttons, (std::vector<std::string>{"press 100 80 1", "release 300 120 1", "press 50 60 3",
                                                 "release 50 60 3"}));
    EXPECT_GE(motions_while_held, 8u);
    EXPECT_NE(std::find(log.begin(), log.end(), "motion 300 120"), log.end());
    probe.reset();
  }
}

}  // namespace
}  // namespace kiv::platform::test
