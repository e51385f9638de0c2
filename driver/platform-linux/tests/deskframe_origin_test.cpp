// Desktop-frame points become screen points by adding the frame's origin,
// saturating; the capture's output records move the other way. On X11 the
// frame starts at the root window's (0, 0), so points pass unchanged.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "actions/action_frame.hpp"
#include "desktop_support.hpp"

namespace kiv::platform::test {
namespace {

using actions::FrameOrigin;

TEST(DeskframeOrigin, DesktopPointsBecomeScreenPointsSaturating) {
  struct Case {
    FrameOrigin origin;
    std::int32_t x, y, sx, sy;
  } cases[] = {
      {{0, 0}, 5, 6, 5, 6},
      {{-1920, 0}, 0, 0, -1920, 0},
      {{-1920, -1080}, 100, 200, -1820, -880},
      {{300, 40}, 10, 10, 310, 50},
      {{10, 0}, INT32_MAX - 5, 7, INT32_MAX, 7},
      {{0, 10}, 7, INT32_MAX, 7, INT32_MAX},
      {{-10, -10}, INT32_MIN + 3, INT32_MIN, INT32_MIN, INT32_MIN},
      {{INT32_MIN, INT32_MAX}, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(actions::desktop_point_to_screen(c.origin, c.x, c.y), std::make_pair(c.sx, c.sy))
        << c.origin.x << "," << c.origin.y << " + " << c.x << "," << c.y;
}

TEST(DeskframeOrigin, CapturedOutputsShiftOnBothAxesAndSaturateBothWays) {
  std::vector<actions::CapturedOutput> outputs{
      {0, 0, 1920, 1080}, {-1920, -1080, 1920, 1080}, {INT32_MIN + 5, INT32_MAX - 5, 10, 10}, {3, 4, 10, 0}};
  actions::shift_outputs_by_origin(-1920, -1080, outputs);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{outputs[0].x, outputs[0].y},
                                              {outputs[1].x, outputs[1].y},
                                              {outputs[2].x, outputs[2].y},
                                              {outputs[3].x, outputs[3].y}}),
            (std::vector<std::pair<int, int>>{{1920, 1080}, {0, 0}, {INT32_MIN + 1925, INT32_MAX}, {3, 4}}));
  std::vector<actions::CapturedOutput> low{{INT32_MIN + 5, INT32_MIN + 1, 10, 10}};
  actions::shift_outputs_by_origin(10, 10, low);
  EXPECT_EQ(std::make_pair(low[0].x, low[0].y), std::make_pair(INT32_MIN, INT32_MIN));
}

TEST(DeskframeOrigin, OnX11TheFrameStartsAtTheRootWindowsCorner) {
  ASSERT_TRUE(x11_fixture_desktop());
  ASSERT_FALSE(session::cached_wayland_session().native());
  auto origin = actions::desktop_frame_origin();
  ASSERT_TRUE(origin) << origin.error().message();
  EXPECT_EQ(*origin, FrameOrigin{});
  auto at = actions::desktop_point_on_screen(640, 400);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(*at, std::make_pair(640, 400));
}

}  // namespace
}  // namespace kiv::platform::test
