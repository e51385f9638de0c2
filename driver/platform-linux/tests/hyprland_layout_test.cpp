// The Hyprland desktop layout from a monitor list: outputs dropped by state,
// logical sizes, the covering rectangle and the refusals.
#include <gtest/gtest.h>

#include "walk/hyprland_layout.hpp"

namespace kiv::platform::test {
namespace {

using walk::HyprlandMonitor;

HyprlandMonitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                        double scale = 1, std::int32_t transform = 0) {
  HyprlandMonitor m;
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.scale = scale;
  m.transform = transform;
  return m;
}

TEST(HyprlandLayout, CoveringRectangleAndScale) {
  auto layout = walk::hyprland_desktop_layout({monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, -200, 2560, 2048, 2.0)});
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(layout->x, 0);
  EXPECT_EQ(layout->y, -200);
  EXPECT_EQ(layout->width, 3200u);
  EXPECT_EQ(layout->height, 1280u);
  EXPECT_EQ(layout->largest_scale, 2.0);

  auto rotated = walk::hyprland_desktop_layout({monitor("R", 0, 0, 3840, 2160, 1.5, 1)});
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->outputs.at(0).width, 1440u);
  EXPECT_EQ(rotated->outputs.at(0).height, 2560u);

  // Mirrors and disabled outputs are dropped; "none" mirrors nothing.
  auto mirror = monitor("M", 5000, 0, 800, 600);
  mirror.mirror_of = "A";
  auto kept = monitor("K", 0, 0, 800, 600);
  kept.mirror_of = "none";
  auto off = monitor("O", 0, 0, 1024, 768);
  off.dpms_status = false;
  auto dropped = walk::hyprland_desktop_layout({kept, mirror, off});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->outputs.size(), 1u);
  EXPECT_EQ(dropped->width, 800u);
}

TEST(HyprlandLayout, Refusals) {
  struct Case {
    std::vector<HyprlandMonitor> monitors;
    std::string error;
  };
  auto disabled = monitor("D", 0, 0, 800, 600);
  disabled.disabled = true;
  const Case cases[] = {
      {{disabled}, "Hyprland has no enabled output: every monitor is disabled or mirrors another"},
      {{monitor("A", 0, 0, 800, 600), monitor("B", 800, 0, 800, 600, 1, 2)},
       "Hyprland multi-monitor desktops require unrotated outputs"},
      {{monitor("A", 0, 0, 800, 600, 0)}, "invalid Hyprland display scale"},
      {{monitor("A", 0, 0, 800, 600, 1, 5)}, "Hyprland display identity requires unflipped outputs"},
      {{monitor("A", 0, 0, 0, 600)}, "invalid Hyprland display dimensions"},
  };
  for (const auto& c : cases) {
    auto r = walk::hyprland_desktop_layout(c.monitors);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto parsed = walk::parse_hyprland_monitors(
      R"([{"name":"DP-1","x":0,"y":0,"width":1920,"height":1080,"scale":1.25,"transform":0,"disabled":false,)"
      R"("mirrorOf":"none","dpmsStatus":true}])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at(0).scale, 1.25);
  EXPECT_FALSE(walk::parse_hyprland_monitors("{"));
}

}  // namespace
}  // namespace kiv::platform::test
