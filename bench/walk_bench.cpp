// The window snapshot that get_window_state takes, of a generated GTK window
// of about 2,500 elements, beside two floors measured in the same run: the
// application's own Cache.GetItems answer (everything it caches in one
// exchange) and the same walk with every read waiting for the one before.
// Prints the two ratios after the runs.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "atspi/native/app_lookup.hpp"
#include "atspi/native/connection.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_entry.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kiv::platform;

struct Target {
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  std::string bus_name;
  bool ok = false;
};

Target& target() {
  static Target t = [] {
    Target t;
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::fixture)) return t;
    desk.export_environment(kiv::testing::Session::x11);
    session::detect_wayland_session();
    std::string answer;
    if (!desk.fixture_command("large Bench 830", kiv::testing::Fixture::x11, &answer, 60s)) return t;
    t.pid = static_cast<std::uint32_t>(desk.fixture_pid());
    t.window = std::stoull(answer.substr(answer.rfind(' ') + 1));
    auto c = atspi::atspi_connection();
    if (!c) return t;
    auto app = atspi::atspi_block_on([&] {
      return atspi::with_operation_deadline(5s, [&] { return atspi::find_application_for_pid(**c, t.pid); });
    });
    if (!app || !std::holds_alternative<atspi::FoundApplication>(*app)) return t;
    t.bus_name = std::get<atspi::FoundApplication>(*app).app.ref.bus_name;
    t.ok = true;
    return t;
  }();
  return t;
}

walk::WindowSnapshot snapshot(bool read_ahead) {
  walk::SnapshotRequest r;
  r.pid = target().pid;
  r.window_id = target().window;
  r.max_elements = 5000;
  r.timeout = 60s;
  r.read_ahead = read_ahead;
  return walk::walk_tree_with_retry(r);
}

void BM_Snapshot(benchmark::State& state) {
  if (!target().ok) return state.SkipWithError("the fixture did not start");
  for (auto _ : state) {
    auto s = snapshot(true);
    if (s.elements.size() < 800) state.SkipWithError("the snapshot missed elements");
    benchmark::DoNotOptimize(s);
  }
}

void BM_OneReadAtATime(benchmark::State& state) {
  if (!target().ok) return state.SkipWithError("the fixture did not start");
  for (auto _ : state) {
    auto s = snapshot(false);
    benchmark::DoNotOptimize(s);
  }
}

void BM_GetItemsFloor(benchmark::State& state) {
  if (!target().ok) return state.SkipWithError("the fixture did not start");
  auto c = atspi::atspi_connection();
  for (auto _ : state) {
    auto call = (*c)->bus->new_call(target().bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems");
    if (!call) return state.SkipWithError("no call");
    auto reply = (*c)->bus->call(*call, 20s);
    if (!reply.ok()) return state.SkipWithError("GetItems failed");
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_GetItemsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_OneReadAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double snap = reporter.time_of("BM_Snapshot").value_or(0), floor = reporter.time_of("BM_GetItemsFloor").value_or(0),
         plain = reporter.time_of("BM_OneReadAtATime").value_or(0);
  std::printf("\n");
  if (snap > 0 && plain > 0)
    std::printf("snapshot %.0f ms; one read at a time %.0f ms: %.1fx faster (goal at least 10x)\n", snap, plain,
                plain / snap);
  if (snap > 0 && floor > 0)
    std::printf("snapshot %.0f ms; Cache.GetItems floor %.0f ms: ratio %.2f (goal at most 2)\n", snap, floor,
                snap / floor);
  kiv::testing::shared_desktop().stop();
  benchmark::Shutdown();
  return 0;
}
