// The drag tool's window drags on native Wayland (real headless sway, no
// driver compositor): a GTK window asked for a background drag is refused
// because its toolkit drops synthetic pointer input, with that reason's own
// text, and no input reaches it; another application gets the missing
// focus-free backend; modifiers are refused first. The pointer probe's log
// proves nothing arrived (and, by a foreground drag afterwards, that it
// would have been seen). A foreground drag on the GTK fixture's slider moves
// it, read back over AT-SPI by the parent.
//
// The tool half runs as sway's user and group in a death-test child of this
// test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "sway_pointer_probe.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

const std::string kToolkitRefusal =
    "Background delivery is not available: this app reads pointer and wheel input only from real input devices and "
    "discards synthetic events, and this display server cannot add the agent's own pointer device, so the event "
    "would be lost. Retry this action with delivery_mode:\"foreground\"; Kiv Driver will activate the target window, "
    "confirm it holds the input focus, and deliver real input to it.";

std::optional<std::int64_t> sway_window_for(std::int32_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (auto windows = compositor::sway_windows(session::action_deadline_after(1s)))
      for (const auto& w : *windows)
        if (w.pid == pid && w.width > 0) return std::int64_t{w.id};
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::size_t pointer_lines(const std::string& events) {
  std::size_t n = 0;
  for (const auto& line : lines_of(events))
    if (line.rfind("press", 0) == 0 || line.rfind("release", 0) == 0 || line.rfind("motion", 0) == 0) ++n;
  return n;
}

// ---- the child half: a death-test child that has become sway's user ------

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

[[noreturn]] void fail_child(const std::string& why) {
  std::fprintf(stderr, "dragwl on sway: %s\n", why.c_str());
  std::exit(1);
}

void expect(bool ok, const std::string& why) {
  if (!ok) fail_child(why);
}

[[noreturn]] void child_steps() {
  // The probe's window, with this process in sway's session as sway's user
  // and group (the toolkit is read from the probe's mapped libraries, which
  // only the same user and group may read).
  auto entered = enter_sway_probe_session();
  if (!entered) fail_child(entered.error());
  const std::int64_t probe = *entered;
  std::istringstream in(std::getenv("KIV_DRAGWL_SWAY"));
  std::int32_t probe_pid = 0, fixture_pid = 0;
  std::string events;
  double x0 = 0, x1 = 0, y = 0;
  in >> probe_pid >> events >> fixture_pid >> x0 >> x1 >> y;
  expect(session::cached_wayland_session().native(), "native Wayland input is off");
  auto fixture = sway_window_for(fixture_pid);
  expect(fixture.has_value(), "the fixture's window is not in sway's tree");

  auto tool = drag::make_drag_tool(std::make_shared<core::PlatformToolContext>());
  auto drag_args = [](std::int64_t pid, std::int64_t window) {
    return Json{{"pid", pid},  {"window_id", window}, {"from_x", 100},      {"from_y", 80},
                {"to_x", 300}, {"to_y", 120},         {"duration_ms", 100}, {"steps", 6},
                {"_native_window_pixels", true}};
  };
  const std::string focus_free = "Background delivery is not available: the requested target has no focus-free input "
                                 "backend";
  const std::string modified =
      "modified drags are unavailable on native Wayland: the pointer route cannot carry keyboard modifier state";
  struct Case {
    const char* name;
    std::int64_t pid;
    Json extra;
    std::string text;  // the whole text, or its beginning
    bool whole;
  } cases[] = {
      {"GTK, background", probe_pid, Json{{"delivery_mode", "background"}}, kToolkitRefusal, true},
      {"GTK, mode unspecified", probe_pid, Json::object(), kToolkitRefusal, true},
      {"GTK, modifiers", probe_pid, Json{{"modifier", Json::array({"shift"})}}, modified, true},
      {"no toolkit, background", ::getpid(), Json{{"delivery_mode", "background"}}, focus_free, false},
  };
  for (const auto& c : cases) {
    Json args = drag_args(c.pid, probe);
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) args[it.key()] = it.value();
    auto r = call_tool(*tool, args);
    expect(r.error(), std::string(c.name) + ": not an error");
    const std::string text = result_text(r);
    expect(c.whole ? text == c.text : text.rfind(c.text, 0) == 0, std::string(c.name) + ": " + text);
  }
  auto r = call_tool(*tool, drag_args(probe_pid, probe));
  const Json s = structured(r);
  expect(s["code"] == "background_unavailable" && s["effect"] == "refused" &&
             s["detail"] == "this app reads pointer and wheel input only from real input devices and discards "
                            "synthetic events, and this display server cannot add the agent's own pointer device, so "
                            "the event would be lost",
         "structured: " + s.dump());

  // Nothing reached the probe; a foreground drag then does.
  std::this_thread::sleep_for(300ms);
  expect(pointer_lines(events) == 0, "the probe saw pointer input: " + ::testing::PrintToString(lines_of(events)));
  Json fg = drag_args(probe_pid, probe);
  fg["delivery_mode"] = "foreground";
  r = call_tool(*tool, fg);
  expect(!r.error(), "foreground drag on the probe: " + result_text(r));
  bool released = false;
  for (int i = 0; i < 150 && !released; ++i) {
    for (const auto& line : lines_of(events))
      if (line.rfind("release", 0) == 0) released = true;
    if (!released) std::this_thread::sleep_for(20ms);
  }
  expect(released, "the probe saw no drag: " + ::testing::PrintToString(lines_of(events)));

  // The fixture's slider, dragged in the foreground along its middle line.
  Json slider{{"pid", fixture_pid}, {"window_id", *fixture}, {"from_x", x0},       {"from_y", y},
              {"to_x", x1},         {"to_y", y},             {"duration_ms", 300}, {"steps", 12},
              {"delivery_mode", "foreground"},               {"_native_window_pixels", true}};
  r = call_tool(*tool, slider);
  expect(!r.error() && result_text(r).rfind("\u2705 Posted drag (left) to pid " + std::to_string(fixture_pid), 0) == 0,
         "slider drag: " + result_text(r));
  std::fprintf(stderr, "dragwl ok\n");
  std::exit(0);
}

// ---- the parent half ------------------------------------------------------

std::optional<double> current_value(const FoundElement& element) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), element.ref).value());
  auto value = atspi::bounded_value_proxy(proxies.value());
  if (!value.ok()) return std::nullopt;
  auto v = atspi::bounded_value_property(value.value(), "CurrentValue");
  if (!v.ok()) return std::nullopt;
  return v.value();
}

void set_value(const FoundElement& element, double to) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), element.ref).value());
  if (auto value = atspi::bounded_value_proxy(proxies.value()); value.ok())
    (void)atspi::bounded_set_current_value(value.value(), to);
}

TEST(DragwlSway, ToolkitRefusalSendsNothingAndAForegroundDragMovesTheSlider) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (in_death_test_child()) {
    child_steps();
  }
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
  ASSERT_TRUE(app);
  auto slider = find_element(app->app.ref, "slider");
  ASSERT_TRUE(slider);
  set_value(*slider, 42);
  // GTK on sway reports extents relative to its window: the window's own
  // pixels the drag takes.
  auto ext = screen_extents(slider->ref);
  ASSERT_TRUE(ext);
  const double y = ext->y + ext->height / 2.0;
  const double x0 = ext->x + ext->width * 0.45, x1 = ext->x + ext->width * 0.9;

  TempDir dir;
  const std::string events = dir.path() + "/events";
  auto probe = start_sway_pointer_probe(dir.path(), events);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->first_line(), "ready");
  export_sway_probe_env(probe->pid());
  std::ostringstream spec;
  spec << probe->pid() << ' ' << events << ' ' << desk.sway_fixture_pid() << ' ' << x0 << ' ' << x1 << ' ' << y;
  ::setenv("KIV_DRAGWL_SWAY", spec.str().c_str(), 1);
  EXPECT_EXIT(child_steps(), ::testing::ExitedWithCode(0), "dragwl ok");
  ::unsetenv("KIV_DRAGWL_SWAY");
  clear_sway_probe_env();

  // The slider followed the drag to the right.
  std::optional<double> after;
  for (int i = 0; i < 100; ++i) {
    after = current_value(*slider);
    if (after && *after > 60) break;
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(after);
  EXPECT_GT(*after, 60) << "the slider stayed at " << *after;
  // Other tests read the fixture's slider at its starting value.
  set_value(*slider, 42);
  probe.reset();
}

}  // namespace
}  // namespace kiv::platform::test
