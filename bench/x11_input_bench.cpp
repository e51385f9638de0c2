// Background input through the session's own master pair on Xvfb, each beside
// the raw XTest floor measured in the same run: one background click end to
// end (target check, master warp, press and release, focus read-back), and
// typing throughput in characters per second for ASCII text and for text that
// needs spare keycodes. Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "x11_stage.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/testing/desktop.hpp"
#include "x11/connection.hpp"

namespace {

using namespace kiv::platform;

const std::string kAscii = "the quick brown fox jumps over the lazy dog ";
const std::string kSpare = "€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł€ł";

kiv::bench::X11Stage& stage() {
  static kiv::bench::X11Stage s("bench", XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS);
  return s;
}

void BM_BackgroundClick(benchmark::State& state) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  for (auto _ : state) {
    auto r = input::mpx_click("bench", s.window, 150, 100, 1, 1);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    s.drain();
  }
}

void BM_RawXTestClickFloor(benchmark::State& state) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  xcb_connection_t* c = s.conn->get();
  for (auto _ : state) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 250, 200, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    (void)s.conn->sync();
    s.drain();
  }
}

void type_text(benchmark::State& state, const std::string& text, std::size_t chars) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  for (auto _ : state) {
    auto r = input::mpx_type_text("bench", s.window, text);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    s.drain();
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(chars * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TypeAscii(benchmark::State& state) { type_text(state, kAscii, kAscii.size()); }
void BM_TypeSpareKeycodes(benchmark::State& state) { type_text(state, kSpare, 44); }

void BM_RawXTestTypingFloor(benchmark::State& state) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  xcb_connection_t* c = s.conn->get();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kAscii.size(); ++i) {
      std::uint8_t keycode = static_cast<std::uint8_t>(38 + (i % 20));  // letter keys of the US map
      xcb_test_fake_input(c, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
      xcb_test_fake_input(c, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    }
    (void)s.conn->sync();
    s.drain();
  }
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(kAscii.size() * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BackgroundClick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawXTestClickFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TypeAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TypeSpareKeycodes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawXTestTypingFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  auto click = reporter.time_of("BM_BackgroundClick"), floor = reporter.time_of("BM_RawXTestClickFloor");
  if (click && floor && *floor > 0) {
    std::printf("background click  %8.2f ms  raw XTest floor %8.3f ms  ratio %.1f\n", *click, *floor, *click / *floor);
  }
  auto raw = reporter.counter_of("chars_per_s", "BM_RawXTestTypingFloor");
  for (const char* road : {"BM_TypeAscii", "BM_TypeSpareKeycodes"}) {
    auto v = reporter.counter_of("chars_per_s", road);
    if (v && raw && *v > 0) {
      std::printf("%-22s %8.0f chars/s  raw XTest floor %8.0f chars/s  ratio %.1f\n", road + 3, *v, *raw, *raw / *v);
    }
  }
  benchmark::Shutdown();
  return 0;
}
