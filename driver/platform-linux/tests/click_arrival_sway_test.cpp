// A desktop-scope click on native Wayland (real headless sway) waits for the
// drawn agent cursor when a cursor overlay serves the arrival channel: the
// click lands only once the overlay reports the cursor there, a request the
// overlay gives up on sends nothing, and a cursor the pipeline marked for
// the call glides instead of waiting. A test overlay of the child process
// serves the channel; the parent counts the fixture's clicks over AT-SPI.
//
// The overlay's availability is settled once per process, so the tool half
// runs in a child process of this test binary as sway's user (the
// ClickArrivalSwayChild test does nothing unless its environment names the
// point).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "compositor/sway_ipc.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/cursor_arrival.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

// ---- the child half: runs as sway's user -------------------------------

TEST(ClickArrivalSwayChild, Steps) {
  const char* point = std::getenv("KIV_CLICK_ARRIVAL_POINT");
  if (point == nullptr) GTEST_SKIP() << "run by ClickArrivalSway as sway's user";
  std::istringstream in(point);
  pid_t fixture = 0;
  int bx = 0, by = 0;
  in >> fixture >> bx >> by;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  // The button's desktop point: sway's window rect starts below the title
  // bar, its content inset by the border.
  std::optional<compositor::SwayWindow> w;
  for (int i = 0; i < 200 && !w; ++i) {
    if (auto windows = compositor::sway_windows(Clock::now() + 1s))
      for (const auto& candidate : *windows)
        if (candidate.pid == fixture && candidate.width > 0) w = candidate;
    if (!w) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(w) << "the fixture's window is not in sway's tree";
  const int x = w->x + w->content_x + bx, y = w->y + by;

  // The overlay: answers each request as the test says, and notes what the
  // cursor's entry held when the request came.
  auto channel = std::make_shared<pointer::CursorArrivalChannel>();
  ASSERT_TRUE(pointer::settle_wayland_cursor_overlay({true, true, true, channel}));
  std::atomic<bool> arrive{true}, stop{false};
  std::atomic<int> requests{0};
  std::thread overlay([&] {
    while (!stop) {
      auto request = channel->take(50ms);
      if (!request) continue;
      ++requests;
      auto entry = pointer::agent_cursor_entry(request->key);
      EXPECT_TRUE(entry && entry->enabled && entry->position == pointer::ScreenPoint(x, y)) << request->key;
      EXPECT_EQ(request->point, pointer::ScreenPoint(x, y));
      std::this_thread::sleep_for(30ms);
      if (arrive) request->done.arrive();
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& overlay;
    ~Stop() {
      stop = true;
      overlay.join();
    }
  } stopper{stop, overlay};

  auto click = tools::make_click_tool(std::make_shared<core::PlatformToolContext>());
  const Json args{{"scope", "desktop"}, {"x", x}, {"y", y}, {"session", "arrival"}};

  // 1. The cursor arrives: the click is sent (the parent counts it).
  auto r = call_tool(*click, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "wayland_desktop");
  EXPECT_EQ(requests, 1);

  // 2. The overlay gives the request up: nothing is sent.
  arrive = false;
  r = call_tool(*click, args);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "desktop-scope click failed: Wayland cursor arrival cancelled; click not sent");
  EXPECT_EQ(requests, 2);

  // 3. A cursor the pipeline marked for this call is not waited for: it
  // glides, and the click is sent.
  core::update_marked_cursor_sessions(true, args);
  CursorRecorder marked("arrival");
  r = call_tool(*click, args);
  core::update_marked_cursor_sessions(false, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(requests, 2);
  // Its position is recorded; its frames are left to the caller's overlay.
  EXPECT_EQ(pointer::agent_cursor_entry("arrival")->position, pointer::ScreenPoint(x, y));
  EXPECT_TRUE(marked.rows().empty()) << ::testing::PrintToString(marked.rows());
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

TEST(ClickArrivalSway, TheDesktopClickWaitsForTheDrawnCursor) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto button = sway_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  // GTK on sway reports window-relative extents.
  auto b = screen_extents(button->ref);
  ASSERT_TRUE(b);
  const int before = sway_clicks();
  std::ostringstream point;
  point << desk.sway_fixture_pid() << ' ' << b->x + b->width / 2 << ' ' << b->y + b->height / 2;
  auto [status, output] =
      run_self_in_sway_session("ClickArrivalSwayChild.Steps", {"KIV_CLICK_ARRIVAL_POINT=" + point.str()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // The click after the arrival and the marked cursor's click; nothing for
  // the request the overlay gave up.
  const auto deadline = Clock::now() + 3s;
  while (sway_clicks() != before + 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sway_clicks(), before + 2);
}

}  // namespace
}  // namespace kiv::platform::test
