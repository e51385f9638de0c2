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

#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_input.hpp"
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
  std::string target_id, tab_id, ref, session;
  std::int64_t node = 0;
  std::string error;

  template <class F>
  auto run(F&& make) {
    return asio::co_spawn(io, make(), asio::use_future).get();
  }

  Fixture() {
    pages.serve("/click.html", "text/html",
                "<!doctype html><title>Click bench</title><button id=b onclick=\"this.setAttribute('aria-pressed', "
                "this.getAttribute('aria-pressed') === 'true' ? 'false' : 'true')\">Toggle</button>");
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
      Json nav = json_member("url", "http://127.0.0.1:" + std::to_string(pages.port()) + "/click.html");
      (void)co_await send_cdp_command(connection, "Page.navigate", nav, session);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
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
      Json snap = Json::object();
      snap["session"] = "bench";
      snap["target_id"] = target_id;
      snap["tab_id"] = tab_id;
      auto shot = co_await state->call(snap, cc);
      if (!shot.structured_json()) co_return "snapshot failed";
      ref = (*shot.structured_json())["refs"][0]["ref"].get<std::string>();
      auto resolved = engine->resolve_page_ref("bench", target_id, tab_id, ref);
      node = std::get<ResolvedRef>(resolved).record.backend_node_id;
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

void BM_BrowserClickTool(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto tool = make_browser_tool("browser_click", f.context);
  Json args = Json::object();
  args["session"] = "bench";
  args["target_id"] = f.target_id;
  args["tab_id"] = f.tab_id;
  args["ref"] = f.ref;
  args["delivery_mode"] = "foreground";
  for (auto _ : state) {
    auto r = f.run([&]() -> asio::awaitable<ToolResult> {
      CallContext cc;
      auto out = co_await tool->call(args, cc);
      co_return out;
    });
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
