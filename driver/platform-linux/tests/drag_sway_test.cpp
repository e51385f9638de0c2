// The drag tool's window drag with native Wayland input on headless sway: a
// background drag without the driver's compositor is refused before any
// input; a foreground drag is delivered by the virtual pointer into the
// window at its own pixels. The Sway client proves that sway runs as the
// same user, so the tool runs in a child process that has taken sway's user;
// a native GTK window of the test's own records the events.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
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
  std::fprintf(stderr, "drag on sway: %s\n", why.c_str());
  std::exit(1);
}

[[noreturn]] void window_drags_on_sway() {
  auto entered = enter_sway_probe_session();
  if (!entered) fail_child(entered.error());
  const std::int64_t window = *entered;
  const auto pid = static_cast<std::int32_t>(std::stol(env("KIV_TEST_PROBE_PID")));

  auto tool = drag::make_drag_tool(std::make_shared<core::PlatformToolContext>());
  Json args{{"pid", pid},        {"window_id", window}, {"from_x", 100},    {"from_y", 80},
            {"to_x", 300},       {"to_y", 120},         {"duration_ms", 200}, {"steps", 8},
            {"_native_window_pixels", true}};
  // In the background only the driver's compositor could deliver.
  auto r = call_tool(*tool, args);
  if (!r.error() || structured(r)["code"] != "background_unavailable") fail_child("background: " + result_text(r));

  args["delivery_mode"] = "foreground";
  r = call_tool(*tool, args);
  const std::string want = "\u2705 Posted drag (left) to pid " + std::to_string(pid) +
                           " from (100, 80) \u2192 (300, 120) in 200ms / 8 steps.";
  if (r.error() || result_text(r) != want || r.structured) fail_child("foreground: " + result_text(r));
  std::fprintf(stderr, "drag ok\n");
  std::exit(0);
}

TEST(DragOnSway, BackgroundIsRefusedAndForegroundDragsInTheWindowsPixels) {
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
  EXPECT_EXIT(window_drags_on_sway(), ::testing::ExitedWithCode(0), "drag ok");
  if (!in_death_test_child()) {
    clear_sway_probe_env();
    // Only the foreground drag reached the window: one press at the start,
    // motions on the way, one release at the end.
    std::vector<std::string> log;
    for (int i = 0; i < 250; ++i) {
      log = lines_of(events);
      if (!log.empty() && log.back().rfind("release", 0) == 0) break;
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
    EXPECT_EQ(buttons, (std::vector<std::string>{"press 100 80 1", "release 300 120 1"}));
    EXPECT_GE(motions_while_held, 8u);
    probe.reset();
  }
}

}  // namespace
}  // namespace kiv::platform::test
