// A semantic snapshot of a 2,000-row page in headless Chromium against the
// floor of its three raw browser captures (the DOM, the layout snapshot
// with the viewport metrics, and the accessibility tree) sent in the same
// run: the tool's cost over the browser's own is parsing, the join, the
// ranking and the store.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include "browser_bench_support.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/browser/semantic_elements.hpp"

namespace {

using namespace kiv::bench;

std::string rows_page() {
  std::string page = "<!doctype html><title>Rows bench</title><table>";
  for (int i = 0; i < 2000; ++i)
    page += "<tr><td>Row " + std::to_string(i) + "</td><td><a href=\"#r" + std::to_string(i) +
            "\">Open</a></td><td><input value=\"" + std::to_string(i) + "\"></td></tr>";
  return page + "</table>";
}

struct Fixture : BoundBrowser {
  Fixture() : BoundBrowser("/rows.html", rows_page(), std::chrono::milliseconds(2000)) {}
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_tool_ns = 0, g_raw_ns = 0;

void BM_SemanticSnapshotTool(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto tool = make_browser_tool("get_browser_state", f.context);
  Json args = f.tab_args();
  args["snapshot_format"] = "semantic_v2";
  for (auto _ : state) {
    auto r = f.call(*tool, args);
    if (r.error() || !r.structured_json() || (*r.structured_json())["status"] != "ok")
      state.SkipWithError("snapshot failed");
  }
}

// The three captures the snapshot is made of, sent raw and parsed.
asio::awaitable<void> raw_captures(Fixture& f) {
  const auto& c = f.connection;
  const auto& s = f.session;
  Json doc = Json::object();
  doc["depth"] = -1;
  doc["pierce"] = true;
  (void)co_await send_cdp_command(c, "DOM.getDocument", doc, s);
  Json snap = Json::object();
  Json styles = Json::array();
  for (auto n : kSemanticStyleNames) styles.push_back(std::string(n));
  snap["computedStyles"] = std::move(styles);
  snap["includePaintOrder"] = true;
  snap["includeDOMRects"] = true;
  (void)co_await send_cdp_command(c, "DOMSnapshot.captureSnapshot", snap, s);
  (void)co_await send_cdp_command(c, "Page.getLayoutMetrics", Json::object(), s);
  (void)co_await send_cdp_command(c, "Accessibility.getFullAXTree", Json::object(), s);
}

void BM_RawSemanticCaptures(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) f.run([&]() { return raw_captures(f); });
}

BENCHMARK(BM_RawSemanticCaptures)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SemanticSnapshotTool)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_name.function_name == "BM_SemanticSnapshotTool") g_tool_ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_RawSemanticCaptures") g_raw_ns = r.GetAdjustedRealTime();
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
    std::printf("semantic snapshot of 2,000 rows / its three raw captures: %.2fx\n", g_tool_ns / g_raw_ns);
  benchmark::Shutdown();
  return 0;
}
