// On native Wayland the tools that act in a window named by its id act only
// in a window the compositor's own record gives to the named pid. On headless
// sway two native GTK windows of the test's own record what they get: every
// acting tool, named the first window with the second one's pid, is refused
// before any input with the answer naming both pids, and the first window
// hears no button, wheel or key; named with its own pid, a click and a key
// reach it. The Sway client proves that sway runs as the same user, so the
// tools run in a child process that has taken sway's user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/testing/line_child.hpp"
#include "sway_pointer_probe.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::Component;
using kiv::testing::shared_desktop;

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

[[noreturn]] void fail_child(const std::string& why) {
  std::fprintf(stderr, "window owner on sway: %s\n", why.c_str());
  std::exit(1);
}

// The input lines (buttons, wheel, keys) a probe wrote so far.
std::vector<std::string> input_lines(const std::string& events) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(events))
    for (const char* kind : {"press ", "release ", "scroll ", "key "})
      if (line.rfind(kind, 0) == 0) out.push_back(line);
  return out;
}

bool probe_heard(const std::string& events, const std::string& line) {
  for (int i = 0; i < 150; ++i) {
    auto heard = input_lines(events);
    if (std::find(heard.begin(), heard.end(), line) != heard.end()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

[[noreturn]] void owner_checks_on_sway() {
  auto entered = enter_sway_probe_session();
  if (!entered) fail_child(entered.error());
  const auto window = static_cast<std::uint64_t>(*entered);
  const auto owner = static_cast<std::uint32_t>(std::stoul(std::getenv("KIV_TEST_PROBE_PID")));
  const auto other = static_cast<std::uint32_t>(std::stoul(std::getenv("KIV_TEST_OTHER_PROBE_PID")));
  const std::string events = std::getenv("KIV_TEST_PROBE_EVENTS");

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("window-owner-sway");
  using Maker = std::function<std::shared_ptr<core::DriverTool>(const std::shared_ptr<core::PlatformToolContext>&)>;
  const Json point{{"x", 150}, {"y", 120}, {"_native_window_pixels", true}};
  struct Case {
    const char* tool;
    Maker make;
    Json args;
    const char* omit_hint;
  } cases[] = {
      {"click", tools::make_click_tool, point, ""},
      {"right_click", tools::make_right_click_tool, point, ""},
      {"double_click", tools::make_double_click_tool, point, ""},
      {"scroll", tools::make_scroll_tool, Json{{"x", 150}, {"y", 120}, {"direction", "down"}, {"amount", 1},
                                               {"_native_window_pixels", true}},
       ", or omit window_id to scroll the pid's own window"},
      {"drag", drag::make_drag_tool, Json{{"from_x", 100}, {"from_y", 80}, {"to_x", 250}, {"to_y", 150},
                                          {"duration_ms", 50}, {"steps", 2}, {"_native_window_pixels", true}},
       ""},
      {"mouse_button_down", drag::make_mouse_button_down_tool, point, ""},
      {"press_key", keyboard::make_press_key_tool, Json{{"key", "a"}}, ""},
      {"hotkey", keyboard::make_hotkey_tool, Json{{"keys", Json::array({"ctrl", "a"})}}, ""},
      {"type_text", keyboard::make_type_text_tool, Json{{"text", "abc"}}, ""},
  };
  const Json refused{{"code", "window_owner_pid_mismatch"}, {"effect", "refused"}, {"pid", other},
                     {"window_id", window},                 {"owner_pid", owner}};
  for (const auto& c : cases) {
    Json args = c.args;
    args["pid"] = other;
    args["window_id"] = window;
    args["delivery_mode"] = "foreground";
    args["session"] = "owner-sway";
    const std::string said = std::string(c.tool) + ": window_id " + std::to_string(window) + " belongs to pid " +
                             std::to_string(owner) + ", not pid " + std::to_string(other) +
                             "; no input was sent. Pass the pid that owns the window (list_windows gives both)" +
                             c.omit_hint + ".";
    auto r = call_tool(*c.make(context), args);
    if (!r.error() || result_text(r) != said) fail_child(std::string(c.tool) + " answered: " + result_text(r));
    if (structured(r).dump() != refused.dump())
      fail_child(std::string(c.tool) + " structured: " + structured(r).dump());
  }
  std::this_thread::sleep_for(300ms);
  if (auto heard = input_lines(events); !heard.empty()) fail_child("the window heard " + heard.front());
  // Nothing was left held by the refused press.
  auto up = drag::make_mouse_button_up_tool(context);
  auto released = call_tool(*up, Json{{"session", "owner-sway"}});
  if (result_text(released).find("No mouse button is currently held") == std::string::npos)
    fail_child("mouse_button_up: " + result_text(released));

  // The right pair still acts: a click and a key reach the window.
  Json click = point;
  click["pid"] = owner;
  click["window_id"] = window;
  click["delivery_mode"] = "foreground";
  auto clicked = call_tool(*tools::make_click_tool(context), click);
  if (clicked.error()) fail_child("click of the right pair: " + result_text(clicked));
  if (!probe_heard(events, "press 150 120 1")) fail_child("the right pair's click did not reach the window");
  auto key = call_tool(*keyboard::make_press_key_tool(context),
                       Json{{"pid", owner}, {"window_id", window}, {"key", "b"}, {"delivery_mode", "foreground"}});
  if (key.error()) fail_child("press_key of the right pair: " + result_text(key));
  if (!probe_heard(events, "key b")) fail_child("the right pair's key did not reach the window");
  std::fprintf(stderr, "owner ok\n");
  std::exit(0);
}

TEST(WindowOwnerOnSway, AWindowOfAnotherPidTakesNoInputAndTheRightPairActs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<TempDir> dir, other_dir;
  std::unique_ptr<kiv::testing::LineChild> probe, other;
  if (!in_death_test_child()) {
    auto& desk = shared_desktop();
    ASSERT_TRUE(desk.require(Component::sway));
    dir.emplace();
    other_dir.emplace();
    const std::string events = dir->path() + "/events";
    probe = start_sway_pointer_probe(dir->path(), events);
    other = start_sway_pointer_probe(other_dir->path(), other_dir->path() + "/events");
    ASSERT_TRUE(probe && other);
    ASSERT_EQ(probe->first_line(), "ready");
    ASSERT_EQ(other->first_line(), "ready");
    export_sway_probe_env(probe->pid());
    ::setenv("KIV_TEST_OTHER_PROBE_PID", std::to_string(other->pid()).c_str(), 1);
    ::setenv("KIV_TEST_PROBE_EVENTS", events.c_str(), 1);
  }
  EXPECT_EXIT(owner_checks_on_sway(), ::testing::ExitedWithCode(0), "owner ok");
  if (!in_death_test_child()) {
    clear_sway_probe_env();
    ::unsetenv("KIV_TEST_OTHER_PROBE_PID");
    ::unsetenv("KIV_TEST_PROBE_EVENTS");
    // The other process's window heard nothing either.
    EXPECT_EQ(input_lines(other_dir->path() + "/events"), std::vector<std::string>{});
    probe.reset();
    other.reset();
  }
}

}  // namespace
}  // namespace kiv::platform::test
