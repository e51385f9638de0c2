// browser_click on a fixture page in headless Chromium against the floor of
// the same DevTools commands sent raw in the same run: the tool's cost over
// the browser's own is its argument reading, gate, binding re-proof, ref
// resolution and records.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <thread>

#include "browser_bench_support.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_input.hpp"

namespace {

using namespace kiv::bench;

// The bound tab's one button, by its snapshot ref and its DOM node.
struct Fixture : BoundButton {
  Fixture()
      : BoundButton("/click.html",
                     "<!doctype html><title>Click bench</title><button id=b onclick=\"this.setAttribute('aria-pressed', "
                     "this.getAttribute('aria-pressed') === 'true' ? 'false' : 'true')\">Toggle</button>",
                     std::chrono::milliseconds(800)) {}
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_tool_ns = 0, g_raw_ns = 0;

void BM_BrowserClickTool(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto tool = make_browser_tool("browser_click", f.context);
  Json args = f.tab_args();
  args["ref"] = f.ref;
  args["delivery_mode"] = "foreground";
  for (auto _ : state) {
    auto r = f.call(*tool, args);
    if (r.error()) state.SkipWithError("click failed");
  }
}

// The commands the tool sends for the same click, written out by hand.
asio::awaitable<void> raw_click(Fixture& f) {
  const auto& c = f.connection;
  const auto& s = f.session;
  Json node = json_member("backendNodeId", f.node);
  (void)co_await send_cdp_command(c, "Target.getTargetInfo", json_member("targetId", std::string("x")));
  (void)co_await send_cdp_command(c, "Page.getFrameTree", Json::object(), s);
  (void)co_await send_cdp_command(c, "DOM.scrollIntoViewIfNeeded", node, s);
  auto box = co_await send_cdp_command(c, "DOM.getBoxModel", node, s);
  auto metrics = co_await send_cdp_command(c, "Page.getLayoutMetrics", Json::object(), s);
  const auto& q = box.result()["model"]["content"];
  double x = (q[0].get<double>() + q[2].get<double>() + q[4].get<double>() + q[6].get<double>()) / 4;
  double y = (q[1].get<double>() + q[3].get<double>() + q[5].get<double>() + q[7].get<double>()) / 4;
  Json at = Json::object();
  at["x"] = static_cast<std::int64_t>(x);
  at["y"] = static_cast<std::int64_t>(y);
  (void)co_await send_cdp_command(c, "DOM.getNodeForLocation", at, s);
  auto object = co_await send_cdp_command(c, "DOM.resolveNode", node, s);
  Json read = Json::object();
  read["objectId"] = object.result()["object"]["objectId"];
  read["functionDeclaration"] = "function () { return this.getAttribute('aria-pressed'); }";
  read["returnByValue"] = true;
  (void)co_await send_cdp_command(c, "Runtime.callFunctionOn", read, s);
  (void)co_await send_cdp_command(c, "Emulation.setFocusEmulationEnabled", json_member("enabled", true), s);
  (void)co_await send_cdp_command(c, "Page.getLayoutMetrics", Json::object(), s);
  (void)co_await send_cdp_command(c, "DOM.getNodeForLocation", at, s);
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    Json e = Json::object();
    e["type"] = type;
    e["x"] = std::floor(x);
    e["y"] = std::floor(y);
    e["button"] = "left";
    e["clickCount"] = 1;
    (void)co_await send_cdp_command(c, "Input.dispatchMouseEvent", e, s);
  }
  (void)co_await send_cdp_command(c, "Emulation.setFocusEmulationEnabled", json_member("enabled", false), s);
  (void)co_await send_cdp_command(c, "Runtime.callFunctionOn", read, s);
  (void)metrics;
}

void BM_RawClickCommands(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) f.run([&]() { return raw_click(f); });
}

BENCHMARK(BM_RawClickCommands)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BrowserClickTool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_name.function_name == "BM_BrowserClickTool") g_tool_ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_RawClickCommands") g_raw_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_tool_ns > 0 && g_raw_ns > 0)
    std::printf("browser_click / raw CDP commands of the same click: %.2fx\n", g_tool_ns / g_raw_ns);
  benchmark::Shutdown();
  return 0;
}
