// The multi-monitor desktop stitched from one grim run per output, with real
// grim on headless sway: the same output placed twice in a layout, a scaled
// placement, a non-uniform one, and grim missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture/child_run.hpp"
#include "capture/hyprland_grim.hpp"
#include "capture/wlr_screencopy.hpp"
#include "kiv/testing/desktop.hpp"

namespace kiv::platform::capture {
namespace {

class GrimStitch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& desk = kiv::testing::shared_desktop();
    ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
    for (const char* v : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "PATH"})
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
    ::setenv("WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", desk.runtime_dir().c_str(), 1);
    auto out = capture_output_wlr_screencopy(std::nullopt);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->name);
    ASSERT_EQ(out->transform, 0);
    name_ = *out->name;
    w_ = static_cast<std::uint32_t>(out->logical_width);
    h_ = static_cast<std::uint32_t>(out->logical_height);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  walk::HyprlandLayout layout(std::vector<walk::HyprlandOutput> outputs) {
    walk::HyprlandLayout l;
    l.outputs = outputs;
    std::int32_t x0 = outputs[0].x, y0 = outputs[0].y, x1 = x0, y1 = y0;
    for (const auto& o : outputs) {
      x0 = std::min(x0, o.x);
      y0 = std::min(y0, o.y);
      x1 = std::max(x1, o.x + static_cast<std::int32_t>(o.width));
      y1 = std::max(y1, o.y + static_cast<std::int32_t>(o.height));
    }
    l.x = x0;
    l.y = y0;
    l.width = static_cast<std::uint32_t>(x1 - x0);
    l.height = static_cast<std::uint32_t>(y1 - y0);
    return l;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  std::string name_;
  std::uint32_t w_ = 0, h_ = 0;
};

std::array<std::uint8_t, 4> at(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
}

TEST_F(GrimStitch, OutputsLandAtTheirLogicalPlaces) {
  // The one output twice: at (0, 0) and beside it, 100 pixels higher.
  const auto l = layout({{name_, 0, 0, w_, h_}, {name_, static_cast<std::int32_t>(w_), -100, w_, h_}});
  auto canvas = capture_hyprland_desktop_with_grim(l);
  ASSERT_TRUE(canvas) << canvas.error();
  ASSERT_EQ(canvas->width, 2 * w_);
  ASSERT_EQ(canvas->height, h_ + 100);
  auto single = capture_output_wlr_screencopy(std::nullopt);
  ASSERT_TRUE(single);
  // The bottom-right corners of both copies hold the output's corner pixel
  // (no caret there); what no output covers is transparent black.
  EXPECT_EQ(at(*canvas, w_ - 1, h_ + 99), at(single->image, w_ - 1, h_ - 1));
  EXPECT_EQ(at(*canvas, 2 * w_ - 1, h_ - 1), at(single->image, w_ - 1, h_ - 1));
  EXPECT_EQ(at(*canvas, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(at(*canvas, 2 * w_ - 1, h_ + 99), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(GrimStitch, UniformScaleIsResizedAndOtherShapesRefused) {
  auto half = capture_hyprland_desktop_with_grim(layout({{name_, 0, 0, w_ / 2, h_ / 2}}));
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->width, w_ / 2);
  EXPECT_EQ(half->height, h_ / 2);
  auto squashed = capture_hyprland_desktop_with_grim(layout({{name_, 0, 0, w_, h_ + 200}}));
  ASSERT_FALSE(squashed);
  EXPECT_EQ(squashed.error(), "output " + name_ + " captured at " + std::to_string(w_) + "x" + std::to_string(h_) +
                                  ", which does not scale uniformly to its " + std::to_string(w_) + "x" +
                                  std::to_string(h_ + 200) + " logical size");
  auto unknown = capture_hyprland_desktop_with_grim(layout({{"NO-SUCH-OUTPUT", 0, 0, w_, h_}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("grim could not capture output NO-SUCH-OUTPUT: ", 0), 0u) << unknown.error();
}

TEST_F(GrimStitch, GrimMissing) {
  char tmpl[] = "/tmp/kiv-nogrim-XXXXXX";
  const std::string empty = ::mkdtemp(tmpl);
  ::setenv("PATH", empty.c_str(), 1);
  auto r = capture_hyprland_desktop_with_grim(layout({{name_, 0, 0, w_, h_}}));
  std::filesystem::remove_all(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("grim is required for multi-monitor Hyprland desktop capture", 0), 0u) << r.error();
}

}  // namespace
}  // namespace kiv::platform::capture
