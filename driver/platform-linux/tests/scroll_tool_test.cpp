// The scroll tool's own steps: the window it settles on when the call names
// none, the refusals that come before any input (a point without the
// window's screenshot, background wheel steps on native Wayland, the
// driver's compositor without an explicit point), and on the X11 fixture an
// element scrolled by token through AT-SPI (its value read back) whose token
// turns stale once its window is gone, and the agent cursor's lead-in before
// a window scroll.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/gestures.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "tools/scroll_window.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;
using session::SessionWindow;

SessionWindow window_of(std::uint64_t id, std::optional<std::uint32_t> pid, int width, int height, bool shown) {
  SessionWindow w;
  w.window_id = id;
  w.pid = pid;
  w.width = width;
  w.height = height;
  w.is_on_screen = shown;
  return w;
}

TEST(ScrollWindowChoice, ActiveThenLargestThenFirstAndPidZeroAdoptsTheWindowsPid) {
  using Choice = std::optional<std::pair<std::uint32_t, std::uint64_t>>;
  const std::vector<SessionWindow> mine = {window_of(1, 40, 100, 100, true), window_of(2, 40, 300, 200, true),
                                           window_of(3, 40, 200, 300, true), window_of(4, 40, 900, 900, false)};
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::vector<SessionWindow> windows;
    std::optional<std::uint64_t> active;
    Choice expected;
  } cases[] = {
      {"the active window wins over a larger one", 40, mine, 1, Choice({40, 1})},
      {"else the largest viewable, the later among equals", 40, mine, 99, Choice({40, 3})},
      {"else the first", 40, {window_of(5, 40, 10, 10, false), window_of(6, 40, 50, 50, false)}, std::nullopt,
       Choice({40, 5})},
      {"no windows", 40, {}, 1, std::nullopt},
      {"pid 0: the active window with a pid", 0, {window_of(7, 11, 10, 10, true), window_of(8, 12, 10, 10, true)}, 8,
       Choice({12, 8})},
      {"pid 0: an active window without a pid does not count", 0,
       {window_of(7, std::nullopt, 10, 10, true), window_of(8, std::nullopt, 10, 10, true),
        window_of(9, 13, 10, 10, false), window_of(10, 14, 10, 10, true)},
       7, Choice({14, 10})},
      {"pid 0: no window with a pid", 0, {window_of(7, std::nullopt, 10, 10, true)}, 7, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::inferred_scroll_window(c.pid, c.windows, c.active), c.expected) << c.name;
  // Without niri's own input a page is as many steps as lines.
  EXPECT_EQ(tools::scroll_wheel_ticks(3, true), 3u);
  EXPECT_EQ(tools::scroll_wheel_ticks(50, false), 50u);
}

TEST(ScrollRefusals, NothingIsSentWithoutTheWindowsFrameOrAFocusFreeRoute) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("scroll-refusals");
  auto tool = tools::make_scroll_tool(context);
  const Json at{{"pid", self}, {"window_id", 77}, {"x", 10}, {"y", 20}, {"direction", "down"}};

  // Window pixels of a window this session never read: no scale to apply.
  {
    ::unsetenv("KIV_INJECT_SOCKET");
    session::detect_wayland_session();
    if (session::cached_wayland_session().native()) GTEST_SKIP() << "needs a session that is not native Wayland";
    auto r = call_tool(*tool, at);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(structured(r)["reason"], "window_never_read") << result_text(r);
  }

  // Native Wayland: background wheel steps have no focus-free route, with or
  // without an element or a point.
  {
    WaylandSessionScope scope;
    for (const Json& args : {at, Json{{"pid", self}, {"window_id", 77}, {"direction", "down"}}}) {
      auto r = call_tool(*tool, args);
      EXPECT_TRUE(r.error());
      EXPECT_EQ(structured(r)["code"], "background_unavailable") << result_text(r);
      EXPECT_NE(result_text(r).find("no focus-free input backend"), std::string::npos) << result_text(r);
    }
  }

  // The driver's own compositor scrolls a surface only at a point the call
  // names: without one it is refused and the socket hears nothing.
  {
    WaylandSessionScope scope;
    SocketServer inject(scope.dir() + "/inject.sock", [](const std::string&) { return std::string("ok\n"); }, true);
    ::setenv("KIV_INJECT_SOCKET", inject.path().c_str(), 1);
    session::detect_wayland_session();
    for (const char* mode : {"background", "foreground"}) {
      auto r = call_tool(*tool, Json{{"pid", self}, {"window_id", 77}, {"direction", "up"}, {"delivery_mode", mode}});
      EXPECT_TRUE(r.error()) << mode;
      EXPECT_EQ(structured(r)["code"], "background_unavailable") << mode << ": " << result_text(r);
    }
    EXPECT_TRUE(inject.requests().empty());
    ::unsetenv("KIV_INJECT_SOCKET");
  }
  session::detect_wayland_session();
}

// Foreground wheel steps on Hyprland go to the exact element's point; an
// element whose point cannot be had is refused before the plug-in hears of it.
TEST(ScrollRefusals, HyprlandNeedsTheElementsExactPoint) {
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "scrolltest"}});
  ASSERT_TRUE(session::cached_wayland_session().hyprland());
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("scroll-hyprland");
  // A row with neither an accessible object nor bounds.
  core::CachedElement bare;
  bare.role = "list";
  auto table = std::make_shared<core::ElementTable>();
  (*table)[0] = bare;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(self), 0xabc, table, std::nullopt,
                                                   core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  auto tool = tools::make_scroll_tool(context);
  auto r = call_tool(*tool, Json{{"pid", self}, {"element_token", core::element_token_text(stored->key, 0)},
                                 {"direction", "down"}, {"delivery_mode", "foreground"}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "foreground_unavailable (unsupported_operation): could not resolve exact element coordinates");
  session::detect_wayland_session();
}

class ScrollValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open_fixture_window("values", "Scroll Values");
    ASSERT_NE(xid_, 0u);
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("scroll-values");
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = xid_;
    request.timeout = 20s;
    read_ = read_window_elements(request, *context_->snapshots, std::nullopt);
    ASSERT_TRUE(read_.snapshot_key) << read_.text;
  }
  void TearDown() override { shared_desktop().fixture_command("close Scroll Values"); }

  std::string token_of(const std::string& role) {
    for (const auto& e : read_.elements) {
      if (e.role == role) return e.token;
    }
    ADD_FAILURE() << "no " << role << " in\n" << read_.text;
    return "";
  }
  std::optional<double> slider_value() {
    auto frame = find_element(application_of(pid_)->app.ref, "frame", std::string("Scroll Values"));
    if (!frame) return std::nullopt;
    auto slider = find_element(frame->ref, "slider");
    if (!slider) return std::nullopt;
    auto v = atspi::read_value(slider->ref);
    if (!v || !*v) return std::nullopt;
    return std::stod(**v);
  }

  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  std::shared_ptr<core::PlatformToolContext> context_;
  WindowRead read_;
};

TEST_F(ScrollValues, AnElementScrollsThroughAccessibilityAndItsTokenGoesStaleWithItsWindow) {
  const std::string slider = token_of("slider");
  ASSERT_FALSE(slider.empty());
  auto tool = tools::make_scroll_tool(context_);
  auto r = call_tool(*tool, Json{{"pid", pid_}, {"element_token", slider}, {"direction", "down"}, {"amount", 2}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("AT-SPI acknowledged ", 0), 0u) << result_text(r);
  std::optional<double> moved;
  for (int i = 0; i < 50 && !(moved && *moved > 42.0); ++i) {
    moved = slider_value();
    if (!(moved && *moved > 42.0)) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(moved);
  EXPECT_GT(*moved, 42.0);

  // A token together with a point is refused before anything is sent.
  auto both = call_tool(*tool, Json{{"pid", pid_}, {"element_token", slider}, {"direction", "down"}, {"x", 1},
                                    {"y", 1}, {"_native_window_pixels", true}});
  EXPECT_EQ(result_text(both), "Pass either element_token (ax) or x,y (px) to scroll, not both.");

  // Once the window is gone, the token names an object that is no more.
  ASSERT_TRUE(shared_desktop().fixture_command("close Scroll Values"));
  auto gone = call_tool(*tool, Json{{"pid", pid_}, {"element_token", slider}, {"direction", "down"}});
  EXPECT_TRUE(gone.error());
  EXPECT_EQ(result_text(gone), "scroll: stale_element_token: observed AT-SPI object [" + std::to_string(xid_) +
                                   "] is no longer present (the element is no longer in the application's tree); "
                                   "re-snapshot with get_window_state");
  EXPECT_EQ(structured(gone).dump(), R"({"code":"stale_element_token","effect":"none"})");
}

// A named session's cursor glides to the wheel's point, naming the window,
// before any wheel input; the wheel route then places it where the wheel
// turned. Without a session only the route's own rows come.
TEST_F(ScrollValues, ANamedSessionsCursorLeadsInToTheWheelsPointFirst) {
  auto tool = tools::make_scroll_tool(context_);
  const auto root = drag::window_point_to_root(xid_, 30, 40);
  ASSERT_TRUE(root);
  const std::string window_row = "window " + std::to_string(xid_);
  const std::string glide_row = cursor_row(pointer::GlideFrameUpdate{{double(root->first), double(root->second)},
                                                                    pointer::kRestHeading});
  struct Case {
    const char* name;
    Json cursor;  // the call's cursor arguments
    std::vector<std::string> rows;
  } cases[] = {
      {"named session", {{"session", "scroll-lead"}}, {window_row, glide_row, window_row, glide_row}},
      {"no session", {{"cursor_id", "scroll-plain"}}, {window_row, glide_row}},
  };
  for (const auto& c : cases) {
    const std::string key = core::cursor_session_key(c.cursor);
    pointer::forget_agent_cursor(key);
    CursorRecorder updates(key);
    Json args{{"pid", pid_}, {"window_id", xid_}, {"direction", "down"}, {"amount", 1}, {"x", 30}, {"y", 40},
              {"_native_window_pixels", true}};
    args.update(c.cursor);
    auto r = call_tool(*tool, args);
    EXPECT_FALSE(r.error()) << c.name << ": " << result_text(r);
    EXPECT_EQ(updates.rows(), c.rows) << c.name;
    pointer::forget_agent_cursor(key);
  }
}

}  // namespace
}  // namespace kiv::platform::test
