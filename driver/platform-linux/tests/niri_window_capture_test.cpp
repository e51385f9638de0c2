// niri's window route from an output copy (niri cannot run here): the
// physical rectangle rules, the crop sentences, the orientation codes, and
// the route's stabilisation and post-copy checks against scripted samples
// and copies.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "capture/niri_window_capture.hpp"
#include "capture/window_capture.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "ext_capture_stand_in.hpp"
#include "kiv/core/image/image.hpp"

namespace kiv::platform::capture {
namespace {

using namespace std::chrono_literals;

TEST(NiriPhysicalRect, Table) {
  struct Case {
    double x, y, w, h;
    std::optional<PixelRect> rect;
  } cases[] = {
      {101 * 1.5, 0, 401 * 1.5, 10, PixelRect{152, 0, 602, 10}},  // 151.5 and 601.5 round away from zero
      {-0.5, -1.5, 1, 1, PixelRect{-1, -2, 1, 1}},
      {0, 0, 8192, 8192, PixelRect{0, 0, 8192, 8192}},
      {0, 0, 8193, 8193, std::nullopt},  // above 64 Mi pixels
      {0, 0, 0.4, 5, std::nullopt},       // rounds to an empty width
      {3e9, 0, 1, 1, std::nullopt},
      {std::nan(""), 0, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(logical_to_physical_rect(c.x, c.y, c.w, c.h), c.rect) << c.x << "," << c.w;
}

TEST(NiriCrop, ClampsAndRefuses) {
  auto image = core::image::filled(10, 8, 1, 2, 3);
  auto clamped = crop_to_rect(image, {-20, 2, 6, 4}, "niri window 7");
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->width, 6u);  // the clamped part does not shrink the width
  auto clipped = crop_to_rect(image, {8, 6, 6, 6}, "niri window 7");
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->width, 2u);
  EXPECT_EQ(clipped->height, 2u);
  auto outside = crop_to_rect(image, {10, 0, 1, 1}, "niri window 7");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "niri window 7 origin (10,0) is outside captured output 10x8");
  auto empty = crop_to_rect(image, {0, 0, 0, 3}, "Wayland window 9");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Wayland window 9 has empty capture geometry");
}

TEST(NiriOrientation, Codes) {
  // 2x1: left pixel red, right pixel blue.
  RgbaImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}};
  struct Case {
    std::uint32_t code;
    std::uint32_t width, height;
    std::uint8_t first_red;  // red byte of the first pixel
  } cases[] = {{0, 2, 1, 255}, {1, 1, 2, 255}, {2, 2, 1, 0}, {3, 1, 2, 0}, {4, 2, 1, 0}, {6, 2, 1, 255}};
  for (const auto& c : cases) {
    auto out = orient_niri_copy(image, c.code);
    ASSERT_TRUE(out) << c.code << ": " << out.error();
    EXPECT_EQ(out->width, c.width) << c.code;
    EXPECT_EQ(out->height, c.height) << c.code;
    EXPECT_EQ(out->pixels[0], c.first_red) << c.code;
  }
  for (std::uint32_t code : {5u, 7u}) {
    auto out = orient_niri_copy(image, code);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "niri output transform " + std::to_string(code) + " is not supported for capture");
  }
}

NiriWindowSample sample(std::int32_t x = 10) {
  NiriWindowSample s;
  s.output_name = "DP-1";
  s.crop = {x, 5, 20, 10};
  s.output_rect = {0, 0, 100, 50};
  s.expected_width = 100;
  s.expected_height = 50;
  s.window_width = 20;
  s.window_height = 10;
  return s;
}

struct Script {
  std::deque<NiriWindowSample> samples;
  NiriOutputCapture copy{core::image::filled(100, 50, 9, 9, 9), "DP-1", 0};
  int sleeps = 0, copies = 0;

  NiriWindowSources sources() {
    return {[this](auto) -> Expected<NiriWindowSample, std::string> {
              if (samples.empty()) return unexpected(std::string("no more samples"));
              auto s = samples.front();
              if (samples.size() > 1) samples.pop_front();
              return s;
            },
            [this](const std::string&) -> Expected<NiriOutputCapture, std::string> {
              ++copies;
              return copy;
            },
            [this](std::chrono::milliseconds) { ++sleeps; }};
  }
};

TEST(NiriWindowRoute, StabilisationAndChecks) {
  const auto later = std::chrono::steady_clock::now() + 10s;
  {
    Script s;
    s.samples = {sample(1), sample(10), sample(10)};  // settles on the second pair
    auto image = niri_window_from_output(7, s.sources(), later);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 20u);
    EXPECT_EQ(s.sleeps, 2);
    EXPECT_EQ(s.copies, 1);
  }
  {
    Script s;  // a window that moves at every sample: five samples, no copy
    for (int i = 0; i < 6; ++i) s.samples.push_back(sample(i));
    auto image = niri_window_from_output(7, s.sources(), later);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "the niri window or its output is still changing");
    EXPECT_EQ(s.sleeps, 4);
    EXPECT_EQ(s.copies, 0);
  }
  struct Case {
    const char* name;
    std::function<void(Script&)> change;
    const char* error;
  } cases[] = {
      {"moved during the copy", [](Script& s) { s.samples = {sample(), sample(), sample(11)}; },
       "the niri window or its output changed during capture"},
      {"another output copied", [](Script& s) { s.copy.output_name = "HDMI-1"; },
       "the display capture copied output HDMI-1, not the window's output DP-1"},
      {"other orientation", [](Script& s) { s.copy.transform = 1; },
       "the capture was oriented for output transform 1, but the window's output has 0"},
      {"other size", [](Script& s) { s.copy.image = core::image::filled(50, 25, 1, 1, 1); },
       "the capture is 50x25 pixels, but niri reports 100x50 for output DP-1"},
  };
  for (const auto& c : cases) {
    Script s;
    s.samples = {sample(), sample()};
    c.change(s);
    auto image = niri_window_from_output(7, s.sources(), later);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), c.error) << c.name;
  }
  {
    Script s;  // a window listed larger than its physical crop (scale 2) is fitted back to its logical size
    auto big = sample();
    big.crop = {0, 0, 40, 20};
    s.samples = {big, big};
    auto image = niri_window_from_output(7, s.sources(), later);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 20u);
    EXPECT_EQ(image->height, 10u);
  }
  {
    Script s;  // the action's deadline already spent
    s.samples = {sample()};
    auto image = niri_window_from_output(7, s.sources(), std::chrono::steady_clock::now() - 1ms);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "the niri window or its output is still changing");
  }
}

// A niri session served by this process: the IPC answers the layout, the
// display is the ext capture stand-in whose toplevels niri names by window id.
TEST(NiriWindowRoute, TheWindowIsCopiedOnItsOwnByItsId) {
  const std::string windows = R"([
    {"id":7,"title":"Seven","app_id":"a","pid":400,"workspace_id":1,"is_focused":true,
     "layout":{"pos_in_scrolling_layout":[1,1],"tile_size":[8,6],"window_size":[8,6],
               "tile_pos_in_workspace_view":[0,0],"window_offset_in_tile":[0,0]}},
    {"id":8,"title":"Eight","app_id":"a","pid":400,"workspace_id":1,"is_focused":false,
     "layout":{"pos_in_scrolling_layout":[2,1],"tile_size":[4,3],"window_size":[4,3],
               "tile_pos_in_workspace_view":[10,0],"window_offset_in_tile":[0,0]}}])";
  auto reply = [](const std::string& key, const std::string& value) {
    std::string v = value;
    std::erase(v, '\n');
    return "{\"Ok\":{\"" + key + "\":" + v + "}}\n";
  };
  test::WaylandSessionScope scope;
  test::SocketServer ipc(
      scope.dir() + "/niri.sock",
      [&](const std::string& request) {
        if (request == "\"Windows\"") return reply("Windows", windows);
        if (request == "\"Workspaces\"")
          return reply("Workspaces", R"([{"id":1,"output":"DP-1","is_active":true,"is_focused":true}])");
        if (request == "\"Outputs\"")
          return reply("Outputs", R"({"DP-1":{"name":"DP-1","modes":[{"width":100,"height":50}],"current_mode":0,
              "logical":{"x":0,"y":0,"width":100,"height":50,"scale":1.0,"transform":"Normal"}}})");
        if (request == "\"OverviewState\"") return reply("OverviewState", R"({"is_open":false})");
        return std::string("{\"Err\":\"unknown\"}\n");
      },
      true);
  const std::string display = scope.dir() + "/wayland-niri";
  test::ExtStandInConfig config;
  config.toplevels = {"7", "70"};  // "8" is not offered for capture
  test::ExtStandIn server(display, config);
  ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);

  // Outside a niri session the route does not apply.
  compositor::reset_niri_connection_memory_for_tests();
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(capture_window_route(WindowCaptureRoute::NiriWindow, 7, 400)));

  ::setenv("NIRI_SOCKET", ipc.path().c_str(), 1);
  session::detect_wayland_session();
  compositor::reset_niri_connection_memory_for_tests();
  auto answer = capture_window_route(WindowCaptureRoute::NiriWindow, 7, 400);
  ASSERT_TRUE(std::holds_alternative<RgbaImage>(answer))
      << (std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : "not applicable");
  const auto& image = std::get<RgbaImage>(answer);
  EXPECT_EQ(image.width, 8u);  // fitted to the size niri lists
  EXPECT_EQ(image.height, 6u);
  EXPECT_EQ(image.pixels[(3 * 8 + 4) * 4 + 2], 30);  // the first toplevel's colour

  const std::string prefix = "surface_identity_unproven: Wayland capture cannot prove pixels belong to window ";
  struct Case {
    std::uint64_t window;
    std::optional<std::uint32_t> pid;
    std::string reason;
  } cases[] = {
      {7, 401, "niri: niri reports the window belongs to a different process"},
      {9, std::nullopt, "niri: niri reports no such window; refresh list_windows"},
      // Not offered on its own: cut out of its output, which this display
      // cannot copy.
      {8, 400, "niri: compositor does not expose zwlr_screencopy_manager_v1"},
  };
  for (const auto& c : cases) {
    auto refused = capture_window_route(WindowCaptureRoute::NiriWindow, c.window, c.pid);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << c.window;
    EXPECT_EQ(std::get<std::string>(refused), prefix + std::to_string(c.window) + ": " + c.reason);
  }
  compositor::reset_niri_connection_memory_for_tests();
}

}  // namespace
}  // namespace kiv::platform::capture
