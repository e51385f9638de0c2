// The no-display hint, the WSL test and the turn of a Hyprland display
// capture by its single output's transform (against a stand-in Hyprland).
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/display_hint.hpp"
#include "compositor_stand_in.hpp"

namespace kiv::platform::capture {
namespace {

class EnvScope {
 public:
  explicit EnvScope(std::vector<std::pair<const char*, const char*>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) ::setenv(k, v, 1);
      else ::unsetenv(k);
    }
  }
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DisplayHint, WslDecision) {
  EXPECT_TRUE(wsl_from(true, false, ""));
  EXPECT_TRUE(wsl_from(false, true, "6.1.0-18-amd64"));
  EXPECT_TRUE(wsl_from(false, false, "5.15.146.1-Microsoft-standard-WSL2\n"));
  EXPECT_TRUE(wsl_from(false, false, "4.4.0-19041-MICROSOFT"));
  EXPECT_FALSE(wsl_from(false, false, "6.1.0-18-amd64\n"));
}

TEST(DisplayHint, TextByEnvironment) {
  ASSERT_FALSE(running_under_wsl()) << "this test expects a machine that is not WSL";
  {
    EnvScope env({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", nullptr}});
    EXPECT_EQ(no_display_hint(), "");
  }
  {
    EnvScope env({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", "wayland-1"}});
    EXPECT_EQ(no_display_hint(), "");
  }
  EnvScope env({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}});
  const auto hint = no_display_hint();
  EXPECT_EQ(hint.size(), 173u);
  EXPECT_EQ(hint.rfind(" \xE2\x80\x94 no usable display detected: neither $DISPLAY (X11)", 0), 0u);
}

core::image::RgbaImage numbered(std::uint32_t w, std::uint32_t h) {
  core::image::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) img.pixels[i * 4] = static_cast<std::uint8_t>(i);
  return img;
}

TEST(DisplayOrientation, QuarterTurnsClockwise) {
  // 3x2:  0 1 2 / 3 4 5
  auto in = numbered(3, 2);
  auto firsts = [](const core::image::RgbaImage& img) {
    std::vector<int> v;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) v.push_back(img.pixels[i]);
    return v;
  };
  auto r1 = rotate_by_output_transform(in, 1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->width, 2u);
  EXPECT_EQ(r1->height, 3u);
  EXPECT_EQ(firsts(*r1), (std::vector<int>{3, 0, 4, 1, 5, 2}));
  EXPECT_EQ(firsts(*rotate_by_output_transform(in, 2)), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(firsts(*rotate_by_output_transform(in, 3)), (std::vector<int>{2, 5, 1, 4, 0, 3}));
  EXPECT_EQ(firsts(*rotate_by_output_transform(in, 0)), firsts(in));
  for (int t : {4, 5, 7, 9}) {
    auto r = rotate_by_output_transform(in, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "flipped output transform " + std::to_string(t) + " is not supported");
  }
}

std::string monitor_json(int transform) {
  return R"({"id":0,"name":"M)" + std::to_string(transform) +
         R"(","x":0,"y":0,"width":1920,"height":1080,"scale":1.0,"transform":)" + std::to_string(transform) +
         R"(,"disabled":false,"dpmsStatus":true,"mirrorOf":"none"})";
}

TEST(DisplayOrientation, HyprlandSingleOutputDecides) {
  std::string monitors;
  test::WaylandSessionScope scope(test::WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "sig"}});
  test::SocketServer hypr(scope.dir() + "/hypr/sig/.socket.sock", [&](const std::string&) { return monitors; },
                          false);
  // A 1080x1920 capture of an output turned by 90 degrees comes back upright.
  monitors = "[" + monitor_json(1) + "]";
  auto turned = orient_hyprland_display_capture(numbered(1080, 1920));
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_EQ(turned->width, 1920u);
  EXPECT_EQ(turned->height, 1080u);
  monitors = "[" + monitor_json(0) + "," + monitor_json(0) + "]";
  auto two = orient_hyprland_display_capture(numbered(4, 4));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Hyprland display identity requires exactly one active output");
  monitors = "[" + monitor_json(5) + "]";
  auto flipped = orient_hyprland_display_capture(numbered(4, 4));
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error(), "flipped output transform 5 is not supported");
}

TEST(DisplayOrientation, OtherSessionsPassThrough) {
  test::WaylandSessionScope scope;
  auto same = orient_hyprland_display_capture(numbered(3, 2));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 3u);
}

}  // namespace
}  // namespace kiv::platform::capture
