// Pixel clicks on headless sway: the agent cursor goes to the compositor's
// global point before the press, and the result names the window point and
// the point the compositor pressed. The Walk16cSwayChild test does nothing
// unless its environment names the fixture; Walk16cSway runs it as sway's
// user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_support.hpp"
#include "focus/compositor_sway.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/agent_cursor.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Walk16cSwayChild, ForegroundDoubleClick) {
  const char* given = std::getenv("KIV_WALK16C_SWAY");
  if (given == nullptr) GTEST_SKIP() << "run by Walk16cSway as sway's user";
  std::istringstream in(given);
  pid_t fixture = 0;
  int bx = 0, by = 0;
  in >> fixture >> bx >> by;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto w = sway_window_of(fixture);
  ASSERT_TRUE(w) << "the fixture's window is not in sway's tree";
  const auto con = static_cast<std::uint64_t>(w->id);

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk16c-sway");
  auto twice = tools::make_double_click_tool(context);
  pointer::forget_agent_cursor("walk16c-sway");
  auto r = call_tool(*twice, Json{{"pid", fixture},
                                  {"window_id", con},
                                  {"x", bx + 0.7},
                                  {"y", by + 0.2},
                                  {"cursor_id", "walk16c-sway"},
                                  {"delivery_mode", "foreground"},
                                  {"_native_window_pixels", true}});
  ASSERT_FALSE(r.error()) << result_text(r);
  const Json s = structured(r);
  EXPECT_EQ(s["window_point"], Json::array({bx, by})) << s.dump();
  ASSERT_TRUE(s.contains("screen_point")) << s.dump();
  EXPECT_NE(result_text(r).find(" [window_point=(" + std::to_string(bx) + ", " + std::to_string(by) + ") screen_point=("),
            std::string::npos)
      << result_text(r);
  // The cursor went where the compositor pressed: the point taken to its
  // nearest pixel, inside the window's border.
  auto cursor = pointer::agent_cursor_entry("walk16c-sway");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->target_window, con);
  ASSERT_TRUE(cursor->position);
  EXPECT_EQ(cursor->position->first, s["screen_point"][0].get<double>()) << s.dump();
  EXPECT_EQ(cursor->position->second, s["screen_point"][1].get<double>()) << s.dump();
  pointer::forget_agent_cursor("walk16c-sway");
}

std::optional<FoundElement> sway_element(const std::string& role, const std::optional<std::string>& name = {}) {
  auto app = application_of(static_cast<std::uint32_t>(kiv::testing::shared_desktop().sway_fixture_pid()));
  if (!app) return std::nullopt;
  return find_element(app->app.ref, role, name);
}

int sway_presses() {
  for (int n = 200; n >= 1; --n)
    if (sway_element("label", "Clicked " + std::to_string(n))) return n;
  return 0;
}

TEST(Walk16cSway, ForegroundPixelClickReportsItsPointsAndLands) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto button = sway_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  // GTK on sway reports window-relative extents.
  auto b = screen_extents(button->ref);
  ASSERT_TRUE(b);
  const int before = sway_presses();
  std::ostringstream given;
  given << desk.sway_fixture_pid() << ' ' << b->x + b->width / 2 << ' ' << b->y + b->height / 2;
  auto [status, output] = run_self_in_sway_session("Walk16cSwayChild.ForegroundDoubleClick",
                                                   {"KIV_WALK16C_SWAY=" + given.str()});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  const auto deadline = Clock::now() + 3s;
  while (sway_presses() != before + 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sway_presses(), before + 2);
}

}  // namespace
}  // namespace kiv::platform::test
