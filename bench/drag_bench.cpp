// A 20-step background drag through the session's own master pointer (target
// check, press, 20 motions, release, focus read-back), beside the floor of the
// same 20 motion events with a press and a release on the same master,
// measured in the same run. Prints the ratio.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "x11_stage.hpp"
#include "drag/gestures.hpp"
#include "input/feeder.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/testing/desktop.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace {

using namespace kiv::platform;

kiv::bench::X11Stage& stage() {
  static kiv::bench::X11Stage s("drag-bench", XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_POINTER_MOTION);
  return s;
}

void BM_Drag20Steps(benchmark::State& state) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  drag::GesturePlan plan{{120, 150}, {360, 250}, 0, 20, 1};
  for (auto _ : state) {
    auto r = drag::mpx_drag("drag-bench", s.window, plan);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    s.drain();
  }
}

// The same drag over a real application's window (the GTK fixture), which
// answers the ping the drag waits for before its press.
void BM_Drag20StepsOnApplication(benchmark::State& state) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  const std::uint64_t window = kiv::testing::shared_desktop().fixture_xid();
  auto pos = x11::x11_window_position(window);
  if (!pos) return state.SkipWithError("no fixture window");
  // Across the top of the window, clear of its controls' actions.
  drag::GesturePlan plan{{pos->x + 10, pos->y + 4}, {pos->x + 60, pos->y + 4}, 0, 20, 1};
  for (auto _ : state) {
    auto r = drag::mpx_drag("drag-bench", window, plan);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    s.drain();
  }
}

void BM_MasterMotionFloor(benchmark::State& state) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  auto devices = input::acquire_session_master("drag-bench");
  if (!devices) return state.SkipWithError(devices.error().message().c_str());
  auto feeder = input::open_master_feeder(*devices);
  if (!feeder) return state.SkipWithError(feeder.error().message().c_str());
  for (auto _ : state) {
    (void)(*feeder)->move_to(120, 150);
    (void)(*feeder)->press_button(1);
    for (int i = 1; i <= 20; ++i) {
      auto p = drag::step_point({120, 150}, {360, 250}, static_cast<std::uint64_t>(i), 20);
      (void)(*feeder)->move_to(p.first, p.second);
      (void)(*feeder)->settle();
    }
    (void)(*feeder)->release_button(1);
    (void)(*feeder)->settle();
    s.drain();
  }
}

BENCHMARK(BM_Drag20Steps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Drag20StepsOnApplication)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MasterMotionFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto road = reporter.time_of("BM_Drag20Steps"), floor = reporter.time_of("BM_MasterMotionFloor");
  if (road && floor && *floor > 0)
    std::printf("\n20-step drag %8.2f ms  master motion floor %8.2f ms  ratio %.2f (goal 1.3)\n", *road, *floor,
                *road / *floor);
  auto app = reporter.time_of("BM_Drag20StepsOnApplication");
  if (app && floor && *floor > 0)
    std::printf("20-step drag on an application %8.2f ms  ratio %.2f (goal 1.3)\n", *app, *app / *floor);
  benchmark::Shutdown();
  return 0;
}
