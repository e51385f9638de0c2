// wlr screencopy on headless sway, compared with grim; a second output with
// scale and rotation captured whole; the frame conversion's checks.
#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include <cstdlib>

#include "capture/child_run.hpp"
#include "capture/wlr_screencopy.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/testing/desktop.hpp"

namespace kiv::platform::capture {
namespace {

using core::image::RgbaImage;

TEST(ScreencopyFrame, FormatsStrideAndInversion) {
  // Two rows of one pixel each, stride 8 (padding after each pixel).
  const std::uint8_t buf[16] = {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE};
  struct Case {
    std::uint32_t format;
    bool invert;
    std::array<std::uint8_t, 4> first;
  } cases[] = {
      {WL_SHM_FORMAT_XRGB8888, false, {3, 2, 1, 255}}, {WL_SHM_FORMAT_ARGB8888, false, {3, 2, 1, 4}},
      {WL_SHM_FORMAT_XBGR8888, false, {1, 2, 3, 255}}, {WL_SHM_FORMAT_ABGR8888, false, {1, 2, 3, 4}},
      {WL_SHM_FORMAT_XRGB8888, true, {7, 6, 5, 255}},
  };
  for (const auto& c : cases) {
    ScreencopyFrame f{true, c.format, 1, 2, 8, c.invert};
    auto img = screencopy_frame_to_rgba(f, buf, sizeof buf);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ((std::array<std::uint8_t, 4>{img->pixels[0], img->pixels[1], img->pixels[2], img->pixels[3]}), c.first);
  }
  // A stride narrower than the row, a buffer shorter than stride x height,
  // a 16-bit format and a missing buffer are refused.
  EXPECT_FALSE(screencopy_frame_to_rgba({true, WL_SHM_FORMAT_XRGB8888, 3, 2, 8, false}, buf, sizeof buf));
  EXPECT_FALSE(screencopy_frame_to_rgba({true, WL_SHM_FORMAT_XRGB8888, 1, 3, 8, false}, buf, sizeof buf));
  EXPECT_FALSE(screencopy_frame_to_rgba({true, WL_SHM_FORMAT_RGB565, 1, 2, 8, false}, buf, sizeof buf));
  auto none = screencopy_frame_to_rgba({true, WL_SHM_FORMAT_XRGB8888, 1, 2, 8, false}, nullptr, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "screencopy ready without a backing buffer");
}

TEST(ScreencopyFrame, OutputTransformsTurnTheBufferUpright) {
  // 2x1: red, green.
  RgbaImage in{2, 1, {255, 0, 0, 255, 0, 255, 0, 255}};
  for (int t = 0; t < 8; ++t) {
    auto out = apply_output_transform(in, t);
    const bool swap = (t & 1) != 0;
    EXPECT_EQ(out.width, swap ? 1u : 2u) << t;
    EXPECT_EQ(out.height, swap ? 2u : 1u) << t;
    // Every transform keeps both pixels.
    int reds = 0;
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) reds += out.pixels[i] == 255;
    EXPECT_EQ(reds, 1) << t;
  }
  EXPECT_EQ(apply_output_transform(in, 2).pixels[0], 0);    // 180: green first
  EXPECT_EQ(apply_output_transform(in, 4).pixels[1], 255);  // flipped: green first
}

class SwayCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& desk = kiv::testing::shared_desktop();
    ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
    for (const char* v : {"WAYLAND_DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR"})
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
    ::setenv("WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    ::setenv("SWAYSOCK", desk.swaysock().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", desk.runtime_dir().c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"WAYLAND_DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR"}) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static RgbaImage grim(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"grim", "-t", "png"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("-");
    auto out = run_child(argv, {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}, std::chrono::seconds(10));
    EXPECT_EQ(out.end, ChildOutcome::End::exited);
    EXPECT_EQ(out.code, 0) << out.err;
    auto img = core::image::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(out.out.data()), out.out.size()), 1u << 30);
    EXPECT_TRUE(img);
    return img ? std::move(*img) : RgbaImage{};
  }
  static void swaymsg(const std::string& command) {
    auto out = run_child({"swaymsg", command}, {"SWAYSOCK"}, std::chrono::seconds(5));
    ASSERT_EQ(out.code, 0) << command << ": " << out.out << out.err;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The fixture's text caret blinks: a pair of captures taken while it changed
// state is retaken (a few times at most).
std::size_t differing_pixels(const RgbaImage& a, const RgbaImage& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < a.pixels.size() && i + 3 < b.pixels.size(); i += 4)
    if (a.pixels[i] != b.pixels[i] || a.pixels[i + 1] != b.pixels[i + 1] || a.pixels[i + 2] != b.pixels[i + 2]) ++n;
  return n;
}

TEST_F(SwayCapture, OneOutputMatchesGrimPixelForPixel) {
  std::size_t diff = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto ours = capture_output_wlr_screencopy(std::nullopt);
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_TRUE(ours->name);
    auto theirs = grim({"-o", *ours->name});
    ASSERT_EQ(ours->image.width, theirs.width);
    ASSERT_EQ(ours->image.height, theirs.height);
    diff = differing_pixels(ours->image, theirs);
    if (diff == 0) break;
  }
  EXPECT_EQ(diff, 0u);
  auto missing = capture_output_wlr_screencopy(std::string("NO-SUCH\"OUTPUT"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "compositor exposed no wl_output named \"NO-SUCH\\\"OUTPUT\"");
}

TEST_F(SwayCapture, ASecondScaledRotatedOutputIsStitchedIntoTheDesktop) {
  auto before = capture_output_wlr_screencopy(std::nullopt);
  ASSERT_TRUE(before) << before.error();
  swaymsg("create_output");
  // The new output is the one not named like the first.
  auto list = run_child({"swaymsg", "-t", "get_outputs", "-r"}, {"SWAYSOCK"}, std::chrono::seconds(5));
  std::string second;
  for (std::size_t at = 0; (at = list.out.find("\"name\": \"", at)) != std::string::npos;) {
    at += 9;
    std::string n = list.out.substr(at, list.out.find('"', at) - at);
    if (n != *before->name) second = n;
  }
  ASSERT_FALSE(second.empty()) << list.out;
  swaymsg("output " + second + " mode 640x480 pos " + std::to_string(before->logical_width) +
          " 0 scale 2 transform 90");
  std::uint64_t exact_diff = 0, scaled_diff = 0, scaled_n = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto desktop = capture_wlr_desktop();
    auto theirs = grim({"-s", "1"});
    ASSERT_TRUE(desktop) << desktop.error();
    // Logical layout: the first output, then 480/2 x 640/2 rotated beside it.
    EXPECT_EQ(desktop->width, static_cast<std::uint32_t>(before->logical_width + 240));
    EXPECT_EQ(desktop->height, std::max<std::uint32_t>(before->logical_height, 320));
    ASSERT_EQ(desktop->width, theirs.width);
    ASSERT_EQ(desktop->height, theirs.height);
    // The unscaled output matches; the scaled one is close (both resample).
    exact_diff = scaled_diff = scaled_n = 0;
    for (std::uint32_t y = 0; y < desktop->height; ++y)
      for (std::uint32_t x = 0; x < desktop->width; ++x)
        for (int c = 0; c < 3; ++c) {
          const std::size_t i = (static_cast<std::size_t>(y) * desktop->width + x) * 4 + c;
          const int d = std::abs(desktop->pixels[i] - theirs.pixels[i]);
          // grim composes the multi-output desktop through pixman, which
          // rounds some pixels a step or two differently: the unscaled output
          // must match within that.
          if (x < static_cast<std::uint32_t>(before->logical_width)) exact_diff += d > 2 ? d : 0;
          else if (y < 320) {
            scaled_diff += d;
            ++scaled_n;
          }
        }
    if (exact_diff == 0) break;
  }
  swaymsg("output " + second + " disable");
  // sway keeps a created headless output active after "disable" and places
  // the unpinned first output right of it: pin the first output where it
  // was, so the tests after this one find the desktop starting at the same
  // point.
  swaymsg("output " + *before->name + " pos " + std::to_string(before->x) + " " + std::to_string(before->y));
  EXPECT_EQ(exact_diff, 0u);
  EXPECT_LT(static_cast<double>(scaled_diff) / std::max<std::uint64_t>(scaled_n, 1), 8.0);
}

}  // namespace
}  // namespace kiv::platform::capture
