// Screen capture roads on Xvfb, each beside the floor of its unavoidable
// work on the same pixels in the same run: a steady window capture to PNG
// against [MIT-SHM read + copy + PNG encode], the desktop capture against
// [root MIT-SHM read + copy + encode], the zoom of a 700x400 region against
// [read + crop + Lanczos3 to 500 px + JPEG]. Also the two PNG encoders on
// the same screen pixels (the measurement the encoder was chosen by).
// Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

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

// The floor's own shared segment on its own connection.
struct ShmReader {
  xcb_connection_t* c;
  std::uint32_t seg;
  void* map;
  std::size_t size;
  explicit ShmReader(std::size_t bytes) : size(bytes) {
    c = xcb_connect(nullptr, nullptr);
    seg = xcb_generate_id(c);
    auto* r = xcb_shm_create_segment_reply(c, xcb_shm_create_segment(c, seg, static_cast<std::uint32_t>(bytes), 0),
                                           nullptr);
    int fd = xcb_shm_create_segment_reply_fds(c, r)[0];
    map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    std::free(r);
  }
  // Read + copy into RGBA (the BGRX swizzle is the copy).
  img::RgbaImage read(xcb_drawable_t d, std::uint16_t w, std::uint16_t h) {
    std::free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, d, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr));
    img::RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    const auto* s = static_cast<const std::uint8_t*>(map);
    std::uint8_t* o = out.pixels.data();
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i, s += 4, o += 4) {
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
      o[3] = 255;
    }
    return out;
  }
};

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

// libpng at the same settings (fastest zlib level, adaptive filters), RGB.
std::vector<std::uint8_t> libpng_encode(const img::RgbaImage& im) {
  std::vector<std::uint8_t> out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(
      p, &out,
      [](png_structp pp, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(pp));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(p, 1);
  png_set_filter(p, 0, PNG_ALL_FILTERS);
  png_set_IHDR(p, info, im.width, im.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  png_set_filler(p, 0, PNG_FILLER_AFTER);
  for (std::uint32_t y = 0; y < im.height; ++y)
    png_write_row(p, const_cast<png_bytep>(im.pixels.data() + static_cast<std::size_t>(y) * im.width * 4));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}
void BM_PngSpng(benchmark::State& st) {
  auto& s = scene();
  ShmReader r(static_cast<std::size_t>(kW) * kH * 4);
  auto pixels = r.read(s.window, kW, kH);
  std::size_t bytes = 0;
  for (auto _ : st) bytes = img::encode_rgba_to_png(pixels)->size();
  st.counters["png_bytes"] = static_cast<double>(bytes);
}
void BM_PngLibpng(benchmark::State& st) {
  auto& s = scene();
  ShmReader r(static_cast<std::size_t>(kW) * kH * 4);
  auto pixels = r.read(s.window, kW, kH);
  std::size_t bytes = 0;
  for (auto _ : st) bytes = libpng_encode(pixels).size();
  st.counters["png_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_WindowCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowCaptureFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCaptureFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngSpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngLibpng)->Unit(benchmark::kMillisecond);

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* road, const char* floor, double goal) {
    auto a = reporter.ns.find(road), b = reporter.ns.find(floor);
    if (a != reporter.ns.end() && b != reporter.ns.end() && b->second > 0)
      std::printf("%-16s %8.2f ms  floor %8.2f ms  ratio %.2f (goal %.2f)\n", road + 3, a->second, b->second,
                  a->second / b->second, goal);
  };
  std::printf("\n");
  ratio("BM_WindowCapture", "BM_WindowCaptureFloor", 1.15);
  ratio("BM_DesktopCapture", "BM_DesktopCaptureFloor", 1.3);
  ratio("BM_Zoom", "BM_ZoomFloor", 1.3);
  ratio("BM_PngSpng", "BM_PngLibpng", 1.0);
  benchmark::Shutdown();
  return 0;
}
