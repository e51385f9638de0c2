// One guarded foreground click (XTest) on the fixture while another
// application's window holds the person's focus, split by phase: the
// target proof, the click, the window-change wait and the restore. The
// floor is the same XTest click sent straight, without the guard. Prints
// the ratio and each phase's share after the runs.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "focus/focus_guard.hpp"
#include "focus/x11_focus.hpp"
#include "focus/x11_restore.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/action_deadline.hpp"
#include "x11/windows.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::platform::Done;
using kiv::platform::Result;
namespace focus = kiv::platform::focus;

struct Setup {
  kiv::testing::Desktop& desk = kiv::testing::shared_desktop();
  std::uint32_t person = 0;
  bool ok = false;
  Setup() {
    if (!desk.require(kiv::testing::Component::fixture)) return;
    desk.export_environment(kiv::testing::Session::x11);
    std::string answer;
    if (!desk.fixture_command("open Bench Person", kiv::testing::Fixture::x11, &answer)) return;
    person = static_cast<std::uint32_t>(std::stoul(answer.substr(answer.rfind(' ') + 1)));
    ok = true;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// A left click at the fixture window's top-left corner area (its status label).
void xtest_click(std::uint32_t window) {
  auto rect = kiv::platform::x11::x11_window_position(window);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::int16_t x = static_cast<std::int16_t>(rect ? rect->x + 20 : 20);
  const std::int16_t y = static_cast<std::int16_t>(rect ? rect->y + 12 : 12);
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root->root, x, y, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

struct Totals {
  double floor_ns = 0, guarded_ns = 0, proof = 0, action = 0, wait = 0, restore = 0;
  std::int64_t guarded_runs = 0;
} totals;

void BM_StraightClick(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) return state.SkipWithError("test desktop did not start");
  const auto target = s.desk.fixture_xid();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    xtest_click(target);
    totals.floor_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  totals.floor_ns /= static_cast<double>(state.iterations());
}
BENCHMARK(BM_StraightClick)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GuardedClick(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) return state.SkipWithError("test desktop did not start");
  const focus::ForegroundTarget target{static_cast<std::int32_t>(s.desk.fixture_pid()), s.desk.fixture_xid()};
  for (auto _ : state) {
    state.PauseTiming();
    focus::request_window_activation(s.person);
    std::this_thread::sleep_for(100ms);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    kiv::platform::session::ActionScope scope(5s);
    auto run = focus::run_x11_focus_guard(target, {}, [&]() -> Result<Done> {
      xtest_click(static_cast<std::uint32_t>(target.window));
      return Done{};
    });
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!run) return state.SkipWithError(run.error().message().c_str());
    totals.guarded_ns += ns;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    totals.proof += ms(run->phases.proof);
    totals.action += ms(run->phases.action);
    totals.wait += ms(run->phases.window_wait);
    totals.restore += ms(run->phases.restore);
    ++totals.guarded_runs;
  }
}
BENCHMARK(BM_GuardedClick)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (totals.guarded_runs > 0 && totals.floor_ns > 0) {
    const double n = static_cast<double>(totals.guarded_runs);
    const double guarded_ms = totals.guarded_ns / n / 1e6;
    std::printf("guarded click %.1f ms = %.1fx the straight XTest click (%.2f ms)\n", guarded_ms,
                totals.guarded_ns / n / totals.floor_ns, totals.floor_ns / 1e6);
    std::printf("phases: proof %.1f ms, click %.1f ms, window-change wait %.1f ms, restore %.1f ms\n", totals.proof / n,
                totals.action / n, totals.wait / n, totals.restore / n);
  }
  kiv::testing::shared_desktop().stop();
  return 0;
}
