// get_window_state's screenshot-only read on Xvfb beside the floor of its
// unavoidable work on the same pixels in the same run:
//   a 1920x1080 window (resized once to the 1.15-megapixel budget) against
//     [shared-memory read + one Lanczos3 resize + one PNG encode + the
//      capture registry's decode]                                 goal 1.3
//   a 1280x800 window (no resize) against [read + encode + decode] goal 1.2
// and get_screen_size's probe, which reads no pixels.
// Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "bench_support.hpp"
#include "shm_floor.hpp"
#include "capture/screen_size.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"
#include "tools/window_state.hpp"

namespace {

namespace img = kiv::core::image;
using kiv::platform::tools::WindowStateRequest;

// An override-redirect window whose background pixmap holds a screen-like
// picture (panels, lines of "text", a gradient), so the encoder sees
// realistic content.
struct TestWindow {
  xcb_window_t window = 0;
  xcb_pixmap_t pixmap = 0;
  std::uint16_t w = 0, h = 0;
};

struct Scene {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint8_t depth = 24;
  xcb_visualid_t visual = 0;
  std::map<int, TestWindow> windows;

  Scene() {
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::x11)) std::abort();
    desk.export_environment(kiv::testing::Session::x11);
    kiv::platform::session::detect_wayland_session();
    c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root = s->root;
    depth = s->root_depth;
    visual = s->root_visual;
  }

  TestWindow& window(std::uint16_t w, std::uint16_t h) {
    for (auto& [k, t] : windows) xcb_unmap_window(c, t.window);
    auto& t = windows[w];
    if (t.window == 0) {
      std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
      std::mt19937 rng(7);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          std::uint32_t v = 0xF5F5F5;
          if (y < 40) v = 0x2B2B2B;
          else if (x < 220) v = 0xE8E8EE;
          else if (x > w * 3 / 5 && y > h * 2 / 5) v = ((x * 255 / w) << 16) | ((y * 255 / h) << 8) | 0x80;
          if (x >= 240 && x < w * 3 / 5 && y > 60 && (y % 18) < 11 && (rng() % 3) == 0) v = 0x202020;
          px[static_cast<std::size_t>(y) * w + x] = v;
        }
      t.w = w;
      t.h = h;
      t.pixmap = xcb_generate_id(c);
      xcb_create_pixmap(c, depth, t.pixmap, root, w, h);
      xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, t.pixmap, 0, nullptr);
      for (int y = 0; y < h; y += 50) {
        int rows = std::min(50, h - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, t.pixmap, gc, w, rows, 0, y, 0, depth, w * rows * 4,
                      reinterpret_cast<const std::uint8_t*>(px.data() + static_cast<std::size_t>(y) * w));
      }
      t.window = xcb_generate_id(c);
      const std::uint32_t values[] = {t.pixmap, 1};
      xcb_create_window(c, XCB_COPY_FROM_PARENT, t.window, root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                        XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    }
    xcb_map_window(c, t.window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return t;
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

using kiv::bench::ShmReader;

std::shared_ptr<kiv::core::PlatformToolContext> context() {
  static auto ctx = [] {
    auto c = std::make_shared<kiv::core::PlatformToolContext>();
    c->snapshots = std::make_shared<kiv::core::SnapshotStore>("window-state-bench");
    c->captures = *kiv::core::CaptureRegistry::create({});
    c->settings = std::make_shared<kiv::core::CaptureSettings>();
    return c;
  }();
  return ctx;
}

void road(benchmark::State& st, std::uint16_t w, std::uint16_t h) {
  auto& t = scene().window(w, h);
  WindowStateRequest request;
  request.context = context();
  request.window_id = t.window;
  request.pid = static_cast<std::uint32_t>(::getpid());
  request.max_image_dimension = 1568;
  request.include_accessibility_tree = false;
  request.capture_wanted = true;
  request.call_arguments = kiv::AnyJson(kiv::Json{{"_session_id", "bench"}});
  for (auto _ : st) {
    auto out = kiv::platform::tools::observe_window_state(request);
    if (!out || !out->screenshot) {
      st.SkipWithError(out ? "no screenshot" : out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void floor_of(benchmark::State& st, std::uint16_t w, std::uint16_t h) {
  auto& t = scene().window(w, h);
  ShmReader r(static_cast<std::size_t>(w) * h * 4);
  auto [tw, th] = kiv::platform::tools::window_state_image_size(w, h, 1568, false);
  for (auto _ : st) {
    auto pixels = r.read(t.pixmap, w, h);
    if (tw != w || th != h) pixels = img::resize_lanczos3(pixels, tw, th);
    auto png = img::encode_rgba_to_png(pixels);
    auto back = img::decode_png(*png, 536870912);
    benchmark::DoNotOptimize(back);
  }
}

void BM_WindowState1080(benchmark::State& st) { road(st, 1920, 1080); }
void BM_WindowState1080Floor(benchmark::State& st) { floor_of(st, 1920, 1080); }
void BM_WindowState800(benchmark::State& st) { road(st, 1280, 800); }
void BM_WindowState800Floor(benchmark::State& st) { floor_of(st, 1280, 800); }
void BM_ScreenSize(benchmark::State& st) {
  scene();
  for (auto _ : st) benchmark::DoNotOptimize(kiv::platform::capture::probe_screen_size());
}

BENCHMARK(BM_WindowState1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowState1080Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowState800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowState800Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenSize)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* road, const char* floor, double goal) {
    if (auto t = reporter.road_and_floor(road, floor))
      std::printf("%-18s %8.2f ms  floor %8.2f ms  ratio %.2f (goal %.2f)\n", road + 3, t->first, t->second,
                  t->first / t->second, goal);
  };
  std::printf("\n");
  ratio("BM_WindowState1080", "BM_WindowState1080Floor", 1.3);
  ratio("BM_WindowState800", "BM_WindowState800Floor", 1.2);
  benchmark::Shutdown();
  return 0;
}
