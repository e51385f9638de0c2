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

#include "drag/gestures.hpp"
#include "input/feeder.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/testing/desktop.hpp"
#include "x11/connection.hpp"

namespace {

using namespace kiv::platform;

struct Stage {
  Stage() {
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::fixture)) return;
    desk.export_environment(kiv::testing::Session::x11);
    auto c = x11::XConnection::open();
    if (!c) return;
    conn.emplace(std::move(*c));
    window = xcb_generate_id(conn->get());
    // Override-redirect: mapped at once, and no window manager reacts to it.
    std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, window, conn->root(), 100, 100, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn->get(), window);
    (void)conn->sync();
    ready = true;
  }
  ~Stage() {
    input::release_session_mpx("drag-bench");
    if (conn) {
      xcb_destroy_window(conn->get(), window);
      (void)conn->sync();
    }
  }
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn->get())) std::free(e);
  }
  std::optional<x11::XConnection> conn;
  xcb_window_t window = 0;
  bool ready = false;
};

Stage& stage() {
  static Stage s;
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
BENCHMARK(BM_MasterMotionFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const std::string& prefix) -> std::optional<double> {
    for (const auto& [k, v] : reporter.ms)
      if (k.rfind(prefix, 0) == 0) return v;
    return std::nullopt;
  };
  auto road = find("BM_Drag20Steps"), floor = find("BM_MasterMotionFloor");
  if (road && floor && *floor > 0)
    std::printf("\n20-step drag %8.2f ms  master motion floor %8.2f ms  ratio %.2f (goal 1.3)\n", *road, *floor,
                *road / *floor);
  benchmark::Shutdown();
  return 0;
}
