// One output of headless sway captured to PNG through the driver's
// screencopy road, beside the floor of its unavoidable work on the same
// output in the same run: one frame copied into a buffer that is set up once
// and reused, converted and encoded. The road's extra cost is its connection,
// registry and buffer set-up per capture. Prints the ratio after the runs.
#include <benchmark/benchmark.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.hpp"
#include "capture/wlr_screencopy.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"
#include "wayland/shm_file.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace {

using namespace kiv::platform::capture;

void export_sway() {
  static const bool ready = [] {
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::sway_fixture)) std::abort();
    ::setenv("WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    ::setenv("SWAYSOCK", desk.swaysock().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", desk.runtime_dir().c_str(), 1);
    return true;
  }();
  (void)ready;
}

// A connection bound once, with one buffer reused by every frame.
struct Floor {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_output* output = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  kiv::platform::wayland::ShmFile file;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  ScreencopyFrame facts;
  bool ready = false, failed = false, buffer_done = false;

  static void global(void* d, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
    auto* f = static_cast<Floor*>(d);
    if (!std::strcmp(iface, "wl_shm")) f->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    if (!std::strcmp(iface, "wl_output") && !f->output)
      f->output = static_cast<wl_output*>(wl_registry_bind(r, name, &wl_output_interface, 1));
    if (!std::strcmp(iface, "zwlr_screencopy_manager_v1"))
      f->manager = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(r, name, &zwlr_screencopy_manager_v1_interface, 3));
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}
  static void on_buffer(void* d, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w, std::uint32_t h,
                        std::uint32_t stride) {
    auto* f = static_cast<Floor*>(d);
    if (f->facts.has_buffer) return;
    f->facts = ScreencopyFrame{true, format, w, h, stride, false};
  }
  static void on_flags(void* d, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<Floor*>(d)->facts.y_invert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  }
  static void on_ready(void* d, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
    static_cast<Floor*>(d)->ready = true;
  }
  static void on_failed(void* d, zwlr_screencopy_frame_v1*) { static_cast<Floor*>(d)->failed = true; }
  static void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t) {}
  static void on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static void on_buffer_done(void* d, zwlr_screencopy_frame_v1*) { static_cast<Floor*>(d)->buffer_done = true; }

  Floor() {
    display = wl_display_connect(nullptr);
    if (!display) std::abort();
    static const wl_registry_listener rl = {global, global_remove};
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &rl, this);
    wl_display_roundtrip(display);
    if (!shm || !output || !manager) std::abort();
  }

  // One frame into the reused buffer; the buffer is made by the first frame.
  std::vector<std::uint8_t> frame_png() {
    static const zwlr_screencopy_frame_v1_listener fl = {on_buffer, on_flags,        on_ready,      on_failed,
                                                         on_damage, on_linux_dmabuf, on_buffer_done};
    auto* frame = zwlr_screencopy_manager_v1_capture_output(manager, 0, output);
    ready = failed = buffer_done = false;
    const bool first = buffer == nullptr;
    if (first) facts = {};
    bool had = facts.has_buffer;
    zwlr_screencopy_frame_v1_add_listener(frame, &fl, this);
    while (!buffer_done && !failed)
      if (wl_display_dispatch(display) < 0) std::abort();
    if (!had) {
      const std::size_t size = static_cast<std::size_t>(facts.stride) * facts.height;
      auto made = kiv::platform::wayland::create_shm_file("kiv-bench", size);
      if (!made) std::abort();
      file = std::move(*made);
      pool = wl_shm_create_pool(shm, file.fd(), static_cast<std::int32_t>(size));
      buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(facts.width),
                                         static_cast<std::int32_t>(facts.height),
                                         static_cast<std::int32_t>(facts.stride), facts.format);
    }
    zwlr_screencopy_frame_v1_copy(frame, buffer);
    while (!ready && !failed)
      if (wl_display_dispatch(display) < 0) std::abort();
    zwlr_screencopy_frame_v1_destroy(frame);
    if (failed) std::abort();
    auto rgba = screencopy_frame_to_rgba(facts, static_cast<const std::uint8_t*>(file.data()), file.size());
    if (!rgba) std::abort();
    return *kiv::core::image::encode_rgba_to_png(*rgba);
  }
};

void BM_Screencopy(benchmark::State& st) {
  export_sway();
  kiv::platform::session::detect_wayland_session();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto png = capture_output_wlr_screencopy_png(std::nullopt);
    if (!png) {
      st.SkipWithError(png.error().c_str());
      return;
    }
    bytes = png->first.size();
  }
  st.counters["png_bytes"] = static_cast<double>(bytes);
}

void BM_ScreencopyFloor(benchmark::State& st) {
  export_sway();
  static Floor floor;
  std::size_t bytes = 0;
  for (auto _ : st) bytes = floor.frame_png().size();
  st.counters["png_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Screencopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScreencopyFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto road = reporter.time_of("BM_Screencopy/"), floor = reporter.time_of("BM_ScreencopyFloor/");
  if (road && floor && *floor > 0)
    std::printf("\nscreencopy %8.2f ms  floor %8.2f ms  ratio %.2f (goal 1.30)\n", *road, *floor, *road / *floor);
  benchmark::Shutdown();
  return 0;
}
