// One background click on the GTK fixture's button through the click tool,
// beside its floor measured in the same run: the bare warp of the session's
// master pointer, press and release through its XTEST slave, and the waits a
// master press needs before its evidence can be read (the pointer settling
// at its new place and the window manager acting on the press). Also the
// master-pointer press train of the tool (a right-click: no accessibility
// route) against the same floor. Prints the ratios after the runs.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "input/feeder.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace {

using namespace kiv::platform;
using namespace std::chrono_literals;

struct Stage {
  Stage() {
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::fixture)) return;
    desk.export_environment(kiv::testing::Session::x11);
    pid = static_cast<std::uint32_t>(desk.fixture_pid());
    window = desk.fixture_xid();
    context = std::make_shared<kiv::core::PlatformToolContext>();
    context->snapshots = std::make_shared<kiv::core::SnapshotStore>("bench");
    // Window pixels are read against a screenshot the session took of the
    // window, as after get_window_state.
    kiv::core::ScreenshotInput shot;
    shot.captured = true;
    if (!context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), window,
                                            std::make_shared<const kiv::core::ElementTable>(), std::nullopt, shot,
                                            false))
      return;
    ready = true;
  }
  ~Stage() { input::release_session_mpx("bench"); }
  std::shared_ptr<kiv::core::PlatformToolContext> context;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  bool ready = false;
};

Stage& stage() {
  static Stage s;
  return s;
}

kiv::core::ToolResult run(kiv::core::DriverTool& tool, const kiv::Json& args) {
  boost::asio::io_context io;
  std::optional<kiv::core::ToolResult> out;
  auto task = [&]() -> kiv::core::Task<void> {
    kiv::core::CallContext context;
    out.emplace(co_await tool.call(args, context));
  };
  boost::asio::co_spawn(io, task(), [](std::exception_ptr) {});
  io.run();
  return out ? std::move(*out) : kiv::core::error_result_from_string("no result");
}

// The button "Press me" sits in the fixture's second grid row.
kiv::Json button_args() {
  auto& s = stage();
  return kiv::Json{{"pid", s.pid}, {"window_id", s.window}, {"x", 240}, {"y", 54}, {"session", "bench"}};
}

void tool_click(benchmark::State& state, const std::shared_ptr<kiv::core::DriverTool>& tool) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  auto args = button_args();
  for (auto _ : state) {
    auto r = run(*tool, args);
    if (r.error()) return state.SkipWithError(r.first_text() ? r.first_text()->text.c_str() : "error");
  }
}

void BM_BackgroundClickTool(benchmark::State& state) { tool_click(state, tools::make_click_tool(stage().context)); }
void BM_BackgroundRightClickTool(benchmark::State& state) {
  tool_click(state, tools::make_right_click_tool(stage().context));
}

void BM_WarpPressReleaseFloor(benchmark::State& state) {
  auto& s = stage();
  if (!s.ready) return state.SkipWithError("no X11 desktop");
  auto devices = input::acquire_session_master("bench");
  if (!devices) return state.SkipWithError(devices.error().message().c_str());
  auto conn = x11::XConnection::open();
  if (!conn) return state.SkipWithError("no X connection");
  auto pos = x11::x11_window_position(s.window);
  if (!pos) return state.SkipWithError("no fixture window");
  auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
  if (!feeder) return state.SkipWithError(feeder.error().message().c_str());
  const std::int32_t x = pos->x + 240, y = pos->y + 54;
  for (auto _ : state) {
    (void)conn->check(xcb_input_xi_warp_pointer_checked(conn->get(), XCB_WINDOW_NONE, conn->root(), 0, 0, 0, 0,
                                                        static_cast<std::uint32_t>(x) << 16,
                                                        static_cast<std::uint32_t>(y) << 16,
                                                        static_cast<xcb_input_device_id_t>(devices->master_pointer)),
                      "XIWarpPointer");
    (void)(*feeder)->move_to(x, y);
    (void)(*feeder)->settle();
    std::this_thread::sleep_for(100ms);  // the pointer settles before a press reaches the widget
    (void)(*feeder)->press_button(3);
    std::this_thread::sleep_for(12ms);
    (void)(*feeder)->release_button(3);
    (void)(*feeder)->settle();
    std::this_thread::sleep_for(80ms);  // the window manager acts on the press
  }
}

BENCHMARK(BM_BackgroundClickTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_BackgroundRightClickTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_WarpPressReleaseFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto floor = reporter.time_of("BM_WarpPressReleaseFloor");
  for (const char* road : {"BM_BackgroundClickTool", "BM_BackgroundRightClickTool"}) {
    auto v = reporter.time_of(road);
    if (v && floor && *floor > 0)
      std::printf("%-28s %8.1f ms  floor %8.1f ms  ratio %.2f\n", road + 3, *v, *floor, *v / *floor);
  }
  benchmark::Shutdown();
  return 0;
}
