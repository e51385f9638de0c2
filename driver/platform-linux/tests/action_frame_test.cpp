// The desktop action frame, the layout comparisons of the desktop capture,
// the point of a target inside its window (on the test desktop with the
// fixture), and the stop for elements whose extents lie outside their window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "pointer/element_bounds.hpp"
#include "tool_test_support.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using actions::CapturedOutput;
using actions::DesktopLayout;
using actions::LayoutOutput;

TEST(ActionFrame, FrameSizesAndLayouts) {
  auto kept = actions::desktop_action_frame(1920, 1080);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (actions::FrameSize{1920, 1080}));
  EXPECT_EQ(actions::nonempty_frame(0, 1080).error().message(), "desktop action frame is empty: 0x1080");

  DesktopLayout a{{LayoutOutput{"DP-1", 0, 0, 1920, 1080}}, 0, 0, 1920, 1080, 1.0};
  DesktopLayout b = a;
  EXPECT_TRUE(actions::desktop_layouts_equal(a, b));
  b.outputs[0].name = "DP-2";
  EXPECT_FALSE(actions::desktop_layouts_equal(a, b));
  b = a;
  a.scale = b.scale = std::nan("");
  EXPECT_FALSE(actions::desktop_layouts_equal(a, b));

  std::vector<CapturedOutput> outputs{{0, 0, 1920, 1080}, {5, 5, 0, 100}, {2147483000, 0, 10, 10}};
  actions::shift_outputs_by_origin(-1920, 0, outputs);
  EXPECT_EQ(outputs[0].x, 1920);
  EXPECT_EQ(outputs[1].x, 5);  // a zero side is left alone
  EXPECT_EQ(outputs[2].x, 2147483647);

  EXPECT_EQ(actions::encoded_frame_scale(0, 10, 100, 100).error().message(), "capture has an empty encoded frame: 0x10");
  auto scale = actions::encoded_frame_scale(960, 540, 1920, 1080);
  ASSERT_TRUE(scale);
  EXPECT_EQ(*scale, std::make_pair(2.0, 2.0));
  EXPECT_FALSE(actions::encoded_frame_scale(1, 1, 1e-300, 1e-300));
  EXPECT_FALSE(actions::encoded_frame_scale(1, 1, std::numeric_limits<double>::infinity(), 1));

  EXPECT_EQ(actions::bounds_centre(core::ElementRect{10, 20, 101, 50}), std::make_pair(60.5, 45.0));
}

TEST(ActionFrame, RefusalTexts) {
  auto r = actions::window_scope_unproven_refusal("click", 77, "no address");
  EXPECT_EQ(result_text(r),
            "click: the element's membership in window_id 77 is unproven (no address); call get_window_state again");
  EXPECT_EQ(structured(r).dump(),
            R"({"status":"refused","refusal":{"code":"window_scope_unproven","message":"click: the element's )"
            R"(membership in window_id 77 is unproven (no address); call get_window_state again"}})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(actions::join_error_result("boom").message(), "task error: boom");
  EXPECT_EQ(actions::niri_frame_mapping_refusal(5).message().rfind("niri cannot map desktop-frame coordinates into "
                                                                   "window 5, because",
                                                                   0),
            0u);
}

TEST(ElementBounds, PointsOutsideTheWindowStopTheAction) {
  struct Case {
    double x, y;
    bool refused;
  };
  const std::vector<Case> cases = {{0, 0, false},    {799, 599, false}, {800, 10, true},
                                   {10, 600, true},  {-0.4, 5, true},   {5, -0.1, true},
                                   {std::nan(""), 1, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(pointer::check_element_window_point(4, {c.x, c.y}, 800, 600).has_value(), c.refused) << c.x << "," << c.y;
  }
  auto record = *pointer::check_element_window_point(12, {12.6, 700.2}, 640, 480);
  EXPECT_EQ(record.text(),
            "element [12] resolves to window-local (13, 700), outside its 640x480 window; the toolkit reported "
            "unusable AT-SPI extents, so no pointer input was sent");
  EXPECT_EQ(record.debug(), "ElementBoundsUnusable { idx: 12, local: (12.6, 700.2), window: (640, 480) }");
  auto result = pointer::element_bounds_unusable_result(record);
  EXPECT_TRUE(result.error());
  EXPECT_EQ(result_text(result),
            record.text() + ". Re-snapshot with get_window_state and click by pixel (x/y) from the screenshot, or pick "
                            "a child element that reports a frame.");
  EXPECT_EQ(structured(result).dump(),
            R"({"code":"element_bounds_unavailable","effect":"none","element_index":12,"hint":"Re-snapshot with get_window_state and click by pixel (x/y) from the screenshot, or pick a child element that reports a frame."})");
}

TEST(ActionFrame, TargetsOnTheTestDesktop) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto root = actions::x11_root_screen_size();
  ASSERT_TRUE(root) << root.error().message();
  auto screen = x11::x11_screen_size();
  ASSERT_TRUE(screen);
  EXPECT_EQ(root->width, screen->first);
  EXPECT_EQ(root->height, screen->second);
  {
    ScopedEnv bad("DISPLAY", ":999");
    ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(actions::x11_root_screen_size());
  }

  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto windows = x11::x11_list_windows(pid);
  ASSERT_FALSE(windows.empty());
  const auto window = windows.front().window_id;
  auto geometry = x11::x11_window_position(window);
  ASSERT_TRUE(geometry);

  // Cached bounds win; the centre is taken relative to the window's origin.
  actions::TargetDescription cached;
  cached.cached_bounds = core::ElementRect{geometry->x + 10, geometry->y + 20, 101, 50};
  auto point = actions::element_point_in_window(pid, cached, window);
  ASSERT_TRUE(point) << point.error().message();
  EXPECT_EQ(point->window, window);
  EXPECT_DOUBLE_EQ(point->x, 60.5);
  EXPECT_DOUBLE_EQ(point->y, 45.0);
  // Without a window id the process's first listed window is used.
  auto first = actions::element_point_in_window(pid, cached, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->window, window);

  // No element: the D-Bus address error, unless the window geometry may stand in.
  actions::TargetDescription bare;
  EXPECT_EQ(actions::resolve_target_bounds(pid, window, bare).error().message(),
            atspi::no_dbus_address_error().message());
  bare.allow_window_fallback = true;
  auto frame = actions::resolve_target_bounds(pid, window, bare);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(geometry->width));
  // A window of another process is not the target's frame.
  EXPECT_FALSE(actions::resolve_target_bounds(pid + 100000, window, bare));
  EXPECT_EQ(actions::element_point_in_window(4000000, cached, std::nullopt).error().message(),
            "No windows for pid 4000000");
}

}  // namespace
}  // namespace kiv::platform::test
