// One trusted browser_pointer double click on a fixture page in headless
// Chromium, against one raw DevTools round trip and against the same
// commands sent raw in the same run. The /proc reads that prove the
// browser's process (its fingerprint) are timed apart: the bound-browser
// fixture's window platform answers without them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "browser/browser_proc.hpp"
#include "browser_bench_support.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_input.hpp"

namespace {

using namespace kiv::bench;

struct Fixture : BoundButton {
  Fixture()
      : BoundButton("/pointer.html",
                     "<!doctype html><title>Pointer bench</title><button id=b ondblclick=\"this.textContent = "
                     "String(Number(this.dataset.n = (Number(this.dataset.n || 0) + 1)))\">Count</button>",
                     std::chrono::milliseconds(800)) {}
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_tool = 0, g_raw = 0, g_trip_us = 0, g_proc_us = 0;

void BM_BrowserPointerTool(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto tool = make_browser_tool("browser_pointer", f.context);
  Json args = f.tab_args();
  args["ref"] = f.ref;
  args["action"] = "double_click";
  args["delivery_mode"] = "foreground";
  for (auto _ : state) {
    auto r = f.call(*tool, args);
    if (r.error()) state.SkipWithError("browser_pointer failed");
  }
}

// What the tool sends for the same double click, written out by hand.
asio::awaitable<void> raw_double_click(Fixture& f) {
  const auto& c = f.connection;
  const auto& s = f.session;
  Json node = json_member("backendNodeId", f.node);
  (void)co_await send_cdp_command(c, "Target.getTargetInfo", json_member("targetId", std::string("x")));
  (void)co_await send_cdp_command(c, "Page.getFrameTree", Json::object(), s);
  (void)co_await send_cdp_command(c, "DOM.scrollIntoViewIfNeeded", node, s);
  auto box = co_await send_cdp_command(c, "DOM.getBoxModel", node, s);
  (void)co_await send_cdp_command(c, "Page.getLayoutMetrics", Json::object(), s);
  const auto& q = box.result()["model"]["content"];
  double x = (q[0].get<double>() + q[2].get<double>() + q[4].get<double>() + q[6].get<double>()) / 4;
  double y = (q[1].get<double>() + q[3].get<double>() + q[5].get<double>() + q[7].get<double>()) / 4;
  Json at = Json::object();
  at["x"] = static_cast<std::int64_t>(x);
  at["y"] = static_cast<std::int64_t>(y);
  (void)co_await send_cdp_command(c, "DOM.getNodeForLocation", at, s);
  (void)co_await send_cdp_command(c, "Emulation.setFocusEmulationEnabled", json_member("enabled", true), s);
  Json move = Json::object();
  move["type"] = "mouseMoved";
  move["x"] = std::floor(x);
  move["y"] = std::floor(y);
  (void)co_await send_cdp_command(c, "Input.dispatchMouseEvent", move, s);
  static constexpr int kCounts[] = {1, 2};
  static constexpr const char* kTypes[] = {"mousePressed", "mouseReleased"};
  for (int count : kCounts)
    for (const char* type : kTypes) {
      Json e = Json::object();
      e["type"] = type;
      e["x"] = std::floor(x);
      e["y"] = std::floor(y);
      e["button"] = "left";
      e["clickCount"] = count;
      (void)co_await send_cdp_command(c, "Input.dispatchMouseEvent", e, s);
    }
  (void)co_await send_cdp_command(c, "Emulation.setFocusEmulationEnabled", json_member("enabled", false), s);
}

void BM_RawPointerCommands(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) f.run([&]() { return raw_double_click(f); });
}

void BM_RawRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state)
    f.run([&]() -> asio::awaitable<void> {
      (void)co_await send_cdp_command(f.connection, "Browser.getVersion", Json::object());
    });
}

// The /proc reads of one process proof of the browser.
void BM_ProcFingerprint(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto fp = kiv::platform::browser::read_browser_fingerprint(static_cast<std::uint64_t>(f.browser.pid()));
    benchmark::DoNotOptimize(fp);
  }
}

BENCHMARK(BM_RawRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawPointerCommands)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BrowserPointerTool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProcFingerprint)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto& name = r.run_name.function_name;
      if (name == "BM_BrowserPointerTool") g_tool = r.GetAdjustedRealTime();
      if (name == "BM_RawPointerCommands") g_raw = r.GetAdjustedRealTime();
      if (name == "BM_RawRoundTrip") g_trip_us = r.GetAdjustedRealTime();
      if (name == "BM_ProcFingerprint") g_proc_us = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The units differ per benchmark: compare in milliseconds.
  const double tool = g_tool, raw = g_raw, trip = g_trip_us / 1000.0, proc = g_proc_us / 1000.0;
  if (tool > 0 && raw > 0) std::printf("browser_pointer / the same commands raw: %.2fx\n", tool / raw);
  if (tool > 0 && trip > 0) std::printf("browser_pointer / one raw round trip: %.1fx\n", tool / trip);
  if (proc > 0) std::printf("one /proc proof of the browser process: %.3f ms (apart)\n", proc);
  benchmark::Shutdown();
  return 0;
}
