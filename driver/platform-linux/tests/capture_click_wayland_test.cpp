// Capture-bound clicks on native Wayland (real headless sway): the window
// and desktop screenshots the tools publish are captured again at admission
// to learn the live size, so a click bound to them lands on the fixture's
// button (read back over AT-SPI), while a window resized since its
// screenshot, a consumed or unknown id and a (pid, window) pair no listing
// saw are refused.
//
// sway's IPC only talks to its own user, so the tool half runs in a child
// process of this test binary started as sway's user (the
// CaptureClickWaylandChild test does nothing unless its environment names
// the points); this process measures and reads the button over the
// accessibility bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

// ---- the child half: runs as sway's user -------------------------------

bool sway_command(const std::string& command) {
  auto r = compositor::sway_ipc_request(0, command, Clock::now() + 2s);
  return r.has_value();
}

// Waits until sway reports the window at the given size (or any other size
// when `differ` is set).
std::optional<compositor::SwayWindow> wait_for_size(pid_t pid, std::int32_t width, std::int32_t height, bool differ) {
  for (int i = 0; i < 100; ++i) {
    auto w = sway_window_of(pid);
    if (w && ((w->width == width && w->height == height) != differ)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string refusal_code(const core::ToolResult& r) {
  auto s = structured(r);
  return s.is_object() && s.contains("code") && s["code"].is_string() ? s["code"].get<std::string>() : std::string();
}

TEST(CaptureClickWaylandChild, Steps) {
  const char* steps = std::getenv("KIV_CAPTURE_CLICK_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by CaptureClickWayland as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  int bx = 0, by = 0;
  in >> fixture >> bx >> by;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto w = sway_window_of(fixture);
  ASSERT_TRUE(w) << "the fixture's window is not in sway's tree";
  const auto con = static_cast<std::uint64_t>(w->id);
  ASSERT_TRUE(focus::sway_focus_container(fixture, con, Clock::now() + 2s));
  w = sway_window_of(fixture);
  ASSERT_TRUE(w);
  const std::int32_t native_w = w->width, native_h = w->height;

  auto context = std::make_shared<core::PlatformToolContext>();
  context->settings = std::make_shared<core::CaptureSettings>();
  context->snapshots = std::make_shared<core::SnapshotStore>("capture-click-wayland");
  auto registry = core::CaptureRegistry::create({});
  ASSERT_TRUE(registry);
  context->captures = *registry;
  auto window_state = tools::make_get_window_state_tool(context);
  auto desktop_state = tools::make_get_desktop_state_tool(context);
  auto click = tools::make_click_tool(context);

  // A window screenshot as the agent gets it; the point scaled into it.
  struct Shot {
    std::string id;
    double sx = 1, sy = 1;  // screenshot pixels per window pixel
  };
  auto window_shot = [&]() -> Shot {
    auto r = call_tool(*window_state, Json{{"pid", fixture},
                                           {"window_id", con},
                                           {"include_screenshot", true},
                                           {"include_accessibility_tree", false},
                                           {"_session_id", "cap"}});
    EXPECT_FALSE(r.error()) << result_text(r);
    auto s = structured(r);
    EXPECT_TRUE(s.contains("capture_id")) << s.dump();
    if (!s.contains("capture_id")) return {};
    return {s["capture_id"].get<std::string>(), s["screenshot_width"].get<double>() / native_w,
            s["screenshot_height"].get<double>() / native_h};
  };
  auto click_args = [&](const Shot& shot) {
    return Json{{"pid", fixture},         {"window_id", con},          {"x", bx * shot.sx},
                {"y", by * shot.sy},      {"capture_id", shot.id},     {"_session_id", "cap"},
                {"delivery_mode", "foreground"}};
  };

  // 1. A click bound to the window screenshot lands (the parent counts it).
  const Shot first = window_shot();
  ASSERT_FALSE(first.id.empty());
  auto clicked = call_tool(*click, click_args(first));
  ASSERT_FALSE(clicked.error()) << result_text(clicked);

  // 2. The capture was consumed; an id the registry never issued is as
  // unknown.
  auto again = call_tool(*click, click_args(first));
  EXPECT_TRUE(again.error());
  EXPECT_EQ(refusal_code(again), "capture_not_found") << result_text(again);
  EXPECT_EQ(result_text(again), "capture-bound click refused: capture id is unknown");
  Shot unknown = first;
  unknown.id = "capture_" + std::string(32, '0') + "_" + std::string(16, '0');
  auto never = call_tool(*click, click_args(unknown));
  EXPECT_EQ(refusal_code(never), "capture_not_found") << result_text(never);

  // 3. A (pid, window) pair no listing saw is refused before the id is read.
  Json stranger = click_args(first);
  stranger["pid"] = static_cast<std::uint32_t>(::getpid());
  stranger["capture_id"] = "capture_zz";
  auto other = call_tool(*click, stranger);
  EXPECT_EQ(refusal_code(other), "capture_action_refused") << result_text(other);
  EXPECT_EQ(result_text(other), "capture-bound click refused: native window identity changed after capture");

  // 4. The window resized since its screenshot no longer matches it.
  const Shot before_resize = window_shot();
  ASSERT_FALSE(before_resize.id.empty());
  const std::string target = "[con_id=" + std::to_string(con) + "] ";
  ASSERT_TRUE(sway_command(target + "floating enable, resize set " + std::to_string(native_w - 60) + " " +
                           std::to_string(native_h - 40)));
  EXPECT_TRUE(wait_for_size(fixture, native_w, native_h, true));
  auto resized = call_tool(*click, click_args(before_resize));
  EXPECT_EQ(refusal_code(resized), "capture_frame_mismatch") << result_text(resized);
  EXPECT_TRUE(sway_command(target + "floating disable"));
  ASSERT_TRUE(wait_for_size(fixture, native_w, native_h, false)) << "the fixture did not return to its tiled size";

  // 5. A desktop-scope click bound to the desktop screenshot lands too.
  auto desk = call_tool(*desktop_state, Json{{"_session_id", "cap"}});
  ASSERT_FALSE(desk.error()) << result_text(desk);
  auto ds = structured(desk);
  ASSERT_TRUE(ds.contains("capture_id")) << ds.dump();
  w = sway_window_of(fixture);
  ASSERT_TRUE(w);
  // Desktop pixels of the button: sway's window rect starts below the
  // title bar, the content inset by the border.
  const double scale = ds["screenshot_width"].get<double>() / ds["screen_width"].get<double>();
  const double dx = (w->x + w->content_x + bx) * scale, dy = (w->y + by) * scale;
  auto desktop_click = call_tool(*click, Json{{"scope", "desktop"},
                                              {"x", dx},
                                              {"y", dy},
                                              {"capture_id", ds["capture_id"]},
                                              {"_session_id", "cap"}});
  ASSERT_FALSE(desktop_click.error()) << result_text(desktop_click);
  EXPECT_EQ(structured(desktop_click)["path"], "wayland_desktop");
}

// ---- the parent half ------------------------------------------------------

std::optional<FoundElement> sway_element(const std::string& role, const std::optional<std::string>& name = {}) {
  auto app = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().sway_fixture_pid()));
  if (!app) return std::nullopt;
  return find_element(app->app.ref, role, name);
}

// The count the status label shows ("Clicked <n>"); 0 for "Ready".
int sway_clicks() {
  for (int n = 1; n < 50; ++n)
    if (sway_element("label", "Clicked " + std::to_string(n))) return n;
  return 0;
}

TEST(CaptureClickWayland, ClicksBoundToPublishedCapturesLandAndStaleOnesAreRefused) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto button = sway_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  // GTK on sway reports window-relative extents.
  auto b = screen_extents(button->ref);
  ASSERT_TRUE(b);
  const int before = sway_clicks();
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << b->x + b->width / 2 << ' ' << b->y + b->height / 2;
  auto [status, output] =
      run_self_in_sway_session("CaptureClickWaylandChild.Steps", {"KIV_CAPTURE_CLICK_STEPS=" + steps.str()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // The window click and the desktop click, and nothing for the refusals.
  const auto deadline = Clock::now() + 3s;
  while (sway_clicks() != before + 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sway_clicks(), before + 2);
}

}  // namespace
}  // namespace kiv::platform::test
