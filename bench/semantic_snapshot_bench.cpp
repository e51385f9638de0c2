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

#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/browser/semantic_elements.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace {

namespace asio = boost::asio;
using namespace kiv::core;
using kiv::Json;

class Windows final : public BrowserWindowPlatform {
 public:
  NativeWindowProof proof;
  bool is_browser_process(std::int64_t) override { return true; }
  BrowserResult<NativeWindowProof> prove_native_window(std::int64_t, std::uint64_t) override { return proof; }
  bool is_sole_browser_window(std::int64_t, std::uint64_t) override { return false; }
};

// One browser, one bound tab, and the io_context thread their connection
// runs on, shared by both benchmarks.
struct Fixture {
  kiv::testing::FakeDevtools pages{nullptr};
  kiv::testing::Chromium browser;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::shared_ptr<PlatformToolContext> context = std::make_shared<PlatformToolContext>();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  CdpConnection::Handle connection;
  std::string target_id, tab_id, session;
  std::string error;

  template <class F>
  auto run(F&& make) {
    return asio::co_spawn(io, make(), asio::use_future).get();
  }

  Fixture() {
    std::string page = "<!doctype html><title>Rows bench</title><table>";
    for (int i = 0; i < 2000; ++i)
      page += "<tr><td>Row " + std::to_string(i) + "</td><td><a href=\"#r" + std::to_string(i) +
              "\">Open</a></td><td><input value=\"" + std::to_string(i) + "\"></td></tr>";
    pages.serve("/rows.html", "text/html", page + "</table>");
    if (!browser.start({}, &error)) return;
    thread = std::thread([this] { io.run(); });
    error = run([this]() -> asio::awaitable<std::string> {
      auto engine = browser_engine_of(*context);
      engine->set_window_platform(windows);
      auto opened = co_await CdpConnection::connect(browser.browser_url());
      if (auto* e = std::get_if<std::string>(&opened)) co_return *e;
      connection = std::get<CdpConnection::Handle>(opened);
      auto listed = co_await list_page_targets(connection);
      auto& targets = std::get<std::vector<PageTarget>>(listed);
      auto attached = co_await attach_tab_target(connection, targets.at(0).target_id);
      session = std::get<std::string>(attached);
      Json nav = json_member("url", "http://127.0.0.1:" + std::to_string(pages.port()) + "/rows.html");
      (void)co_await send_cdp_command(connection, "Page.navigate", nav, session);
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      listed = co_await list_page_targets(connection);
      auto& now = std::get<std::vector<PageTarget>>(listed);
      windows->proof.title = now.at(0).title;
      windows->proof.bounds = now.at(0).bounds;
      PreparedBrowser prepared;
      prepared.pid = browser.pid();
      prepared.connection = connection;
      engine->register_prepared_browser(prepared);
      Json bind = Json::object();
      bind["pid"] = browser.pid();
      bind["window_id"] = 1;
      bind["session"] = "bench";
      CallContext cc;
      auto state = make_browser_tool("get_browser_state", context);
      auto bound = co_await state->call(bind, cc);
      if (!bound.structured_json()) co_return "bind failed";
      target_id = (*bound.structured_json())["target_id"].get<std::string>();
      tab_id = (*bound.structured_json())["tabs"][0]["tab_id"].get<std::string>();
      co_return std::string();
    });
  }

  ~Fixture() {
    if (auto engine = browser_engine_of(*context)) {
      engine->forget_prepared_browser(browser.pid());
      engine->remove_owner("bench");
    }
    connection.reset();
    context.reset();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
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
  Json args = Json::object();
  args["session"] = "bench";
  args["target_id"] = f.target_id;
  args["tab_id"] = f.tab_id;
  args["snapshot_format"] = "semantic_v2";
  for (auto _ : state) {
    auto r = f.run([&]() -> asio::awaitable<ToolResult> {
      CallContext cc;
      auto out = co_await tool->call(args, cc);
      co_return out;
    });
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
