// niri's output copy and window cut-out, with headless sway serving the
// display (screencopy) and a stand-in niri IPC (niri cannot run here) naming
// sway's output with the transform and layout each case needs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "capture/child_run.hpp"
#include "capture/niri_window_capture.hpp"
#include "capture/window_capture.hpp"
#include "capture/wlr_screencopy.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/testing/desktop.hpp"

namespace kiv::platform::capture {
namespace {

using nlohmann::json;

std::size_t differing_pixels(const RgbaImage& a, const RgbaImage& b) {
  if (a.width != b.width || a.height != b.height) return SIZE_MAX;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < a.pixels.size(); i += 4)
    if (a.pixels[i] != b.pixels[i] || a.pixels[i + 1] != b.pixels[i + 1] || a.pixels[i + 2] != b.pixels[i + 2]) ++n;
  return n;
}

// The niri IPC answers: `outputs(n)` and `windows(n)` give the reply to the
// n-th request of that kind (from 1), so a case can change niri's layout
// between the reads around a copy.
struct NiriStandIn {
  std::mutex mutex;
  std::function<json(int)> outputs;
  std::function<json(int)> windows = [](int) { return json::array(); };
  int outputs_asked = 0, windows_asked = 0;

  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    auto ok = [](const char* key, const json& v) { return json{{"Ok", {{key, v}}}}.dump() + "\n"; };
    if (request == "\"Outputs\"") return ok("Outputs", outputs(++outputs_asked));
    if (request == "\"Windows\"") return ok("Windows", windows(++windows_asked));
    if (request == "\"Workspaces\"")
      return ok("Workspaces", json::parse(R"([{"id":1,"output":")" + output_name +
                                          R"(","is_active":true,"is_focused":true}])"));
    if (request == "\"OverviewState\"") return ok("OverviewState", {{"is_open", false}});
    return "{\"Err\":\"unknown request\"}\n";
  }
  void reset() {
    std::lock_guard lock(mutex);
    outputs_asked = windows_asked = 0;
  }
  std::string output_name;
};

class NiriOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& desk = kiv::testing::shared_desktop();
    ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
    scope_ = std::make_unique<test::WaylandSessionScope>();
    ::setenv("WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    auto first = capture_output_wlr_screencopy(std::nullopt);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->name);
    niri_.output_name = *first->name;
    width_ = first->image.width;
    height_ = first->image.height;
    niri_.outputs = [this](int) { return output_json("Normal"); };
    ipc_ = std::make_unique<test::SocketServer>(
        scope_->dir() + "/niri.sock", [this](const std::string& r) { return niri_.answer(r); }, true);
    ::setenv("NIRI_SOCKET", ipc_->path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  void TearDown() override {
    compositor::reset_niri_connection_memory_for_tests();
    ipc_.reset();
    scope_.reset();
  }

  json output_json(const char* transform, bool enabled = true, double scale = 1.0) const {
    json o = {{"name", niri_.output_name},
              {"modes", json::array({{{"width", width_}, {"height", height_}}})},
              {"current_mode", 0},
              {"logical", nullptr}};
    if (enabled)
      o["logical"] = {{"x", 0},
                      {"y", 0},
                      {"width", static_cast<std::uint32_t>(width_ / scale)},
                      {"height", static_cast<std::uint32_t>(height_ / scale)},
                      {"scale", scale},
                      {"transform", transform}};
    return json{{niri_.output_name, o}};
  }

  // The output as sway shows it, taken right before `take` (the fixture's
  // caret blinks: a pair that differs is retaken).
  template <class Take>
  std::size_t compare_with_reference(Take take, std::function<RgbaImage(const RgbaImage&)> expected) {
    std::size_t diff = SIZE_MAX;
    for (int attempt = 0; attempt < 4 && diff != 0; ++attempt) {
      auto reference = capture_output_wlr_screencopy(niri_.output_name);
      EXPECT_TRUE(reference) << reference.error();
      niri_.reset();
      auto image = take();
      if (!image) {
        ADD_FAILURE() << image.error();
        return SIZE_MAX;
      }
      diff = differing_pixels(*image, expected(reference->image));
    }
    return diff;
  }

  std::unique_ptr<test::WaylandSessionScope> scope_;
  std::unique_ptr<test::SocketServer> ipc_;
  NiriStandIn niri_;
  std::uint32_t width_ = 0, height_ = 0;
};

TEST_F(NiriOnSway, TheOutputCopyIsTurnedByNirisTransformHeldAcrossTheCopy) {
  const std::string& name = niri_.output_name;
  struct Turn {
    const char* transform;
    std::uint32_t code;
  } turns[] = {{"Normal", 0}, {"180", 2}, {"90", 1}, {"Flipped", 4}};
  for (const auto& t : turns) {
    niri_.outputs = [&](int) { return output_json(t.transform); };
    auto take = [&]() -> Expected<RgbaImage, std::string> {
      auto copy = capture_niri_output(name);
      if (!copy) return unexpected(copy.error());
      EXPECT_EQ(copy->output_name, name);
      EXPECT_EQ(copy->transform, t.code);
      return std::move(copy->image);
    };
    EXPECT_EQ(compare_with_reference(take, [&](const RgbaImage& r) { return *orient_niri_copy(r, t.code); }), 0u)
        << t.transform;
  }
  // The desktop of a niri session comes from niri's output copy.
  niri_.outputs = [&](int) { return output_json("180"); };
  EXPECT_EQ(compare_with_reference([] { return capture_display_rgba(); },
                                   [](const RgbaImage& r) { return *orient_niri_copy(r, 2); }),
            0u);

  struct Case {
    const char* name;
    std::function<json(int)> outputs;
    std::string error;
  } cases[] = {
      {"turned during the copy", [&](int n) { return output_json(n == 1 ? "Normal" : "180"); },
       "the transform of niri output " + name + " changed during capture"},
      {"disabled during the copy", [&](int n) { return output_json("Normal", n == 1); },
       "niri reports no enabled output " + name},
      {"mirrored quarter turn", [&](int) { return output_json("Flipped90"); },
       "niri output transform 5 is not supported for capture"},
      {"unknown transform name", [&](int) { return output_json("flipped"); }, "unknown niri output transform flipped"},
  };
  for (const auto& c : cases) {
    niri_.outputs = c.outputs;
    niri_.reset();
    auto copy = capture_niri_output(name);
    ASSERT_FALSE(copy) << c.name;
    EXPECT_EQ(copy.error(), c.error) << c.name;
  }
}

json tiled_window(const std::string&, double x, double y, int w, int h) {
  return json::array({{{"id", 5},
                       {"pid", 4321},
                       {"workspace_id", 1},
                       {"is_focused", true},
                       {"layout",
                        {{"pos_in_scrolling_layout", {1, 1}},
                         {"tile_size", {w, h}},
                         {"window_size", {w, h}},
                         {"tile_pos_in_workspace_view", {x, y}},
                         {"window_offset_in_tile", {0, 0}}}}}});
}

TEST_F(NiriOnSway, AWindowIsCutOutOfItsOutputWhileNirisLayoutHoldsStill) {
  // sway offers no toplevel capture to the stand-in's window: the route cuts
  // the window out of the output copy.
  niri_.windows = [&](int) { return tiled_window(niri_.output_name, 40, 30, 200, 100); };
  auto take = [&]() -> Expected<RgbaImage, std::string> {
    auto answer = capture_window_route(WindowCaptureRoute::NiriWindow, 5, 4321);
    if (auto* image = std::get_if<RgbaImage>(&answer)) return std::move(*image);
    if (auto* error = std::get_if<std::string>(&answer)) return unexpected(*error);
    return unexpected(std::string("not applicable"));
  };
  EXPECT_EQ(compare_with_reference(take, [](const RgbaImage& r) { return core::image::crop(r, 40, 30, 200, 100); }),
            0u);

  const std::string prefix = "surface_identity_unproven: Wayland capture cannot prove pixels belong to window 5: niri: ";
  struct Case {
    const char* name;
    std::function<json(int)> windows;
    std::string error;
  } cases[] = {
      // Reads: the proof, two samples, the two transform reads around the
      // copy, then the sample after it.
      {"moved after the copy",
       [&](int n) { return tiled_window(niri_.output_name, n >= 6 ? 41 : 40, 30, 200, 100); },
       "the niri window or its output changed during capture"},
      {"moving all the time", [&](int n) { return tiled_window(niri_.output_name, 40 + n, 30, 200, 100); },
       "the niri window or its output is still changing"},
      {"past the output's edge",
       [&](int) { return tiled_window(niri_.output_name, static_cast<double>(width_) - 100, 30, 200, 100); },
       "the window extends past its output's edge"},
  };
  for (const auto& c : cases) {
    niri_.windows = c.windows;
    niri_.reset();
    auto answer = capture_window_route(WindowCaptureRoute::NiriWindow, 5, 4321);
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << c.name;
    EXPECT_EQ(std::get<std::string>(answer), prefix + c.error) << c.name;
  }
}

TEST_F(NiriOnSway, SeveralOutputsAreStitchedByTheirLogicalPlace) {
  auto& desk = kiv::testing::shared_desktop();
  ::setenv("SWAYSOCK", desk.swaysock().c_str(), 1);
  auto swaymsg = [](const std::string& command) {
    return run_child({"swaymsg", command}, {"SWAYSOCK"}, std::chrono::seconds(5));
  };
  ASSERT_EQ(swaymsg("create_output").code, 0);
  auto list = run_child({"swaymsg", "-t", "get_outputs", "-r"}, {"SWAYSOCK"}, std::chrono::seconds(5));
  std::string second;
  for (const auto& o : json::parse(list.out))
    if (o["name"] != niri_.output_name && o.value("active", false)) second = o["name"];
  ASSERT_FALSE(second.empty()) << list.out;
  struct Disable {
    std::function<void()> run;
    ~Disable() { run(); }
  } disable{[&] { swaymsg("output " + second + " disable"); }};
  ASSERT_EQ(swaymsg("output " + second + " mode 320x240 pos " + std::to_string(width_) + " 0 scale 1").code, 0);

  // niri's report of the two outputs: the second at the given logical size.
  auto layout = [&](std::uint32_t w, std::uint32_t h) {
    json outputs = output_json("Normal");
    outputs[second] = {{"name", second},
                       {"modes", json::array({{{"width", 320}, {"height", 240}}})},
                       {"current_mode", 0},
                       {"logical",
                        {{"x", width_}, {"y", 0}, {"width", w}, {"height", h}, {"scale", 320.0 / w},
                         {"transform", "Normal"}}}};
    return outputs;
  };
  niri_.outputs = [&](int) { return layout(320, 240); };
  std::size_t diff = SIZE_MAX;
  for (int attempt = 0; attempt < 4 && diff != 0; ++attempt) {
    auto first = capture_output_wlr_screencopy(niri_.output_name);
    auto other = capture_output_wlr_screencopy(second);
    ASSERT_TRUE(first && other);
    auto desktop = capture_display_rgba();
    ASSERT_TRUE(desktop) << desktop.error();
    ASSERT_EQ(desktop->width, width_ + 320);
    ASSERT_EQ(desktop->height, std::max<std::uint32_t>(height_, 240));
    auto expected = core::image::filled(desktop->width, desktop->height, 0, 0, 0, 0);
    core::image::blit(expected, first->image, 0, 0);
    core::image::blit(expected, other->image, width_, 0);
    diff = differing_pixels(*desktop, expected);
  }
  EXPECT_EQ(diff, 0u);

  // A copy at twice its logical size is scaled to it; one that would need
  // two different factors is refused.
  niri_.outputs = [&](int) { return layout(160, 120); };
  auto halved = capture_niri_desktop();
  ASSERT_TRUE(halved) << halved.error();
  EXPECT_EQ(halved->width, width_ + 160);
  niri_.outputs = [&](int) { return layout(160, 100); };
  auto uneven = capture_niri_desktop();
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error(),
            "output " + second + " captured at 320x240, which does not scale uniformly to its 160x100 logical size");
}

}  // namespace
}  // namespace kiv::platform::capture
