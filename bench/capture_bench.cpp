// Screen capture roads on Xvfb, each beside the floor of its unavoidable
// work on the same pixels in the same run: a steady window capture to PNG
// against [MIT-SHM read + copy + PNG encode], the desktop capture against
// [root MIT-SHM read + copy + encode], the zoom of a 700x400 region against
// [read + crop + Lanczos3 to 500 px + JPEG]. Also the project's PNG encoder
// (libpng) against spng at the same settings on the same screen pixels (the
// measurement the encoder was chosen by).
// Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <spng.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "bench_support.hpp"
#include "shm_floor.hpp"
#include "capture/window_capture.hpp"
#include "capture/x11_window.hpp"
#include "capture/zoom_capture.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/testing/desktop.hpp"

namespace {

using namespace kiv::platform::capture;
namespace img = kiv::core::image;

constexpr std::uint16_t kW = 1000, kH = 700;

// A window whose background is a screen-like picture: flat panels, lines of
// "text" and a photo-like gradient, so the encoders see realistic content.
struct Scene {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_window_t root = 0;
  std::uint16_t root_w = 0, root_h = 0;

  Scene() {
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::x11)) std::abort();
    desk.export_environment(kiv::testing::Session::x11);
    kiv::platform::session::detect_wayland_session();
    c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root = s->root;
    root_w = s->width_in_pixels;
    root_h = s->height_in_pixels;
    std::vector<std::uint32_t> px(static_cast<std::size_t>(kW) * kH);
    std::mt19937 rng(7);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        std::uint32_t v = 0xF5F5F5;
        if (y < 40) v = 0x2B2B2B;                                       // title bar
        else if (x < 220) v = 0xE8E8EE;                                 // side panel
        else if (x > 600 && y > 300) v = ((x * 255 / kW) << 16) | ((y * 255 / kH) << 8) | 0x80;  // photo
        if (x >= 240 && x < 580 && y > 60 && (y % 18) < 11 && (rng() % 3) == 0) v = 0x202020;  // text
        px[static_cast<std::size_t>(y) * kW + x] = v;
      }
    xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pm, root, kW, kH);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pm, 0, nullptr);
    for (int y = 0; y < kH; y += 50) {
      int rows = std::min(50, kH - y);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, kW, rows, 0, y, 0, s->root_depth, kW * rows * 4,
                    reinterpret_cast<const std::uint8_t*>(px.data() + static_cast<std::size_t>(y) * kW));
    }
    window = xcb_generate_id(c);
    const std::uint32_t values[] = {pm, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 100, 50, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

using kiv::bench::ShmReader;

void BM_WindowCapture(benchmark::State& st) {
  auto& s = scene();
  for (auto _ : st) {
    auto png = capture_window(s.window, std::nullopt);
    if (!png) st.SkipWithError(png.error().c_str());
    benchmark::DoNotOptimize(png);
  }
}
void BM_WindowCaptureFloor(benchmark::State& st) {
  auto& s = scene();
  ShmReader r(static_cast<std::size_t>(kW) * kH * 4);
  for (auto _ : st) benchmark::DoNotOptimize(img::encode_rgba_to_png(r.read(s.window, kW, kH)));
}
void BM_DesktopCapture(benchmark::State& st) {
  scene();
  for (auto _ : st) {
    auto rgba = capture_display_rgba();
    if (!rgba) st.SkipWithError(rgba.error().c_str());
    benchmark::DoNotOptimize(img::encode_rgba_to_png(*rgba));
  }
}
void BM_DesktopCaptureFloor(benchmark::State& st) {
  auto& s = scene();
  ShmReader r(static_cast<std::size_t>(s.root_w) * s.root_h * 4);
  for (auto _ : st) benchmark::DoNotOptimize(img::encode_rgba_to_png(r.read(s.root, s.root_w, s.root_h)));
}
// 700x400 region; padding makes the cut 980x560 before the resize to 500.
void BM_Zoom(benchmark::State& st) {
  auto& s = scene();
  for (auto _ : st) {
    auto z = zoom_capture_task(s.window, 150, 100, 850, 500);
    if (!z) st.SkipWithError(z.error().c_str());
    benchmark::DoNotOptimize(z);
  }
}
void BM_ZoomFloor(benchmark::State& st) {
  auto& s = scene();
  ShmReader r(static_cast<std::size_t>(kW) * kH * 4);
  for (auto _ : st) {
    auto cut = img::crop(r.read(s.window, kW, kH), 10, 20, 980, 560);
    benchmark::DoNotOptimize(img::encode_rgb_jpeg(img::resize_lanczos3(cut, 500, 286), 75));
  }
}

// spng at the same settings (fastest zlib level, adaptive filters), RGB.
std::vector<std::uint8_t> spng_encode(const img::RgbaImage& im) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(im.width) * im.height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(im.width) * im.height; i < n; ++i)
    std::memcpy(&rgb[i * 3], &im.pixels[i * 4], 3);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr ihdr{};
  ihdr.width = im.width;
  ihdr.height = im.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t size = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}
void BM_PngProject(benchmark::State& st) {
  auto& s = scene();
  ShmReader r(static_cast<std::size_t>(kW) * kH * 4);
  auto pixels = r.read(s.window, kW, kH);
  std::size_t bytes = 0;
  for (auto _ : st) bytes = img::encode_rgba_to_png(pixels)->size();
  st.counters["png_bytes"] = static_cast<double>(bytes);
}
void BM_PngSpng(benchmark::State& st) {
  auto& s = scene();
  ShmReader r(static_cast<std::size_t>(kW) * kH * 4);
  auto pixels = r.read(s.window, kW, kH);
  std::size_t bytes = 0;
  for (auto _ : st) bytes = spng_encode(pixels).size();
  st.counters["png_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_WindowCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowCaptureFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCaptureFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngSpng)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* road, const char* floor, double goal) {
    if (auto t = reporter.road_and_floor(road, floor))
      std::printf("%-16s %8.2f ms  floor %8.2f ms  ratio %.2f (goal %.2f)\n", road + 3, t->first, t->second,
                  t->first / t->second, goal);
  };
  std::printf("\n");
  ratio("BM_WindowCapture", "BM_WindowCaptureFloor", 1.15);
  ratio("BM_DesktopCapture", "BM_DesktopCaptureFloor", 1.3);
  ratio("BM_Zoom", "BM_ZoomFloor", 1.3);
  ratio("BM_PngProject", "BM_PngSpng", 1.0);
  benchmark::Shutdown();
  return 0;
}
