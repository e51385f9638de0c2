// type_text of 200 ASCII characters through the AT-SPI write route (an
// element token naming the fixture's entry: insert at the caret, then the
// read-back that confirms it) beside the floor of the same work's
// unavoidable part, measured in the same run: one SetTextContents and one
// GetText on the same entry. Prints the ratio of the means after the runs,
// and that of the medians.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "atspi/native/app_lookup.hpp"
#include "atspi/native/bounded.hpp"
#include "atspi/native/children.hpp"
#include "atspi/native/connection.hpp"
#include "atspi/native/deadline.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "session/wayland_session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kiv;
using namespace kiv::platform;

const std::string kText(200, 'q');

struct Target {
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  atspi::AtspiObjectRef entry;
  std::shared_ptr<core::PlatformToolContext> context;
  std::string token;
  bool ok = false;
};

std::optional<atspi::AtspiObjectRef> find_role(const atspi::AtspiConnection& c, const atspi::AtspiObjectRef& root,
                                               const std::string& role, int depth = 0) {
  if (depth > 30) return std::nullopt;
  auto children = atspi::read_children(c, root);
  if (!children.ok()) return std::nullopt;
  for (const auto& child : children.value()) {
    auto proxy = atspi::bounded_accessible_proxy(c, child);
    if (!proxy.ok()) continue;
    auto r = atspi::bounded_get_role_name(proxy.value());
    if (r.ok() && r.value() == role) return child;
    if (auto deeper = find_role(c, child, role, depth + 1)) return deeper;
  }
  return std::nullopt;
}

Target& target() {
  static Target t = [] {
    Target t;
    auto& desk = kiv::testing::shared_desktop();
    if (!desk.require(kiv::testing::Component::fixture)) return t;
    desk.export_environment(kiv::testing::Session::x11);
    session::detect_wayland_session();
    t.pid = static_cast<std::uint32_t>(desk.fixture_pid());
    t.window = desk.fixture_xid();
    auto c = atspi::atspi_connection();
    if (!c) return t;
    auto entry = atspi::atspi_block_on([&]() -> std::optional<atspi::AtspiObjectRef> {
      return atspi::with_operation_deadline(10s, [&]() -> std::optional<atspi::AtspiObjectRef> {
               auto app = atspi::find_application_for_pid(**c, t.pid);
               auto* found = std::get_if<atspi::FoundApplication>(&app);
               if (found == nullptr) return std::nullopt;
               return find_role(**c, found->app.ref, "text");
             })
          .value_or(std::nullopt);
    });
    if (!entry) return t;
    t.entry = *entry;
    t.context = std::make_shared<core::PlatformToolContext>();
    t.context->snapshots = std::make_shared<core::SnapshotStore>();
    core::ElementTable table;
    core::CachedElement e;
    e.accessible = core::AccessibleRef{entry->bus_name, entry->path};
    e.role = "text";
    table[0] = e;
    auto stored = t.context->snapshots->store_snapshot(static_cast<std::int32_t>(t.pid), t.window,
                                                       std::make_shared<const core::ElementTable>(std::move(table)),
                                                       std::nullopt, core::ScreenshotInput{}, true);
    if (!stored) return t;
    t.token = core::element_token_text(stored->key, 0);
    t.ok = true;
    return t;
  }();
  return t;
}

bool set_text(const std::string& text) {
  auto c = atspi::atspi_connection();
  auto call = (*c)->bus->new_call(target().entry.bus_name, target().entry.path, "org.a11y.atspi.EditableText",
                                  "SetTextContents");
  if (!call) return false;
  *call << text;
  return (*c)->bus->call(*call, 5s).ok();
}

bool get_text() {
  auto c = atspi::atspi_connection();
  auto call = (*c)->bus->new_call(target().entry.bus_name, target().entry.path, "org.a11y.atspi.Text", "GetText");
  if (!call) return false;
  *call << std::int32_t{0} << std::int32_t{-1};
  auto reply = (*c)->bus->call(*call, 5s);
  return reply.ok();
}

template <class T>
core::Task<void> store(core::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// The median of the timed calls (ms), kept beside the mean: on a loaded
// desktop one slow answer of the application moves the mean of either side.
struct Timed {
  std::vector<double> ms;
  template <class F>
  auto operator()(F&& f) {
    const auto started = std::chrono::steady_clock::now();
    auto r = f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    return r;
  }
  double median() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
};

core::ToolResult run_call(core::DriverTool& tool, const Json& args) {
  boost::asio::io_context io;
  std::optional<core::ToolResult> out;
  core::CallContext context;
  boost::asio::co_spawn(io, store(tool.call(args, context), &out), [](std::exception_ptr) {});
  io.run();
  return out ? std::move(*out) : core::error_result_from_string("no result");
}

void BM_TypeTextAtspiWrite(benchmark::State& state) {
  if (!target().ok) return state.SkipWithError("the fixture did not start");
  auto tool = keyboard::make_type_text_tool(target().context);
  const Json args = {{"pid", target().pid}, {"window_id", target().window}, {"text", kText},
                     {"element_token", target().token}};
  // The first calls set up what every later one reuses (the blocking pool's
  // threads, the application's accessibility side): not timed, on either
  // side.
  for (int i = 0; i < 10; ++i) {
    set_text("");
    if (run_call(*tool, args).error()) return state.SkipWithError("type_text failed");
  }
  Timed timed;
  for (auto _ : state) {
    state.PauseTiming();
    set_text("");
    state.ResumeTiming();
    auto r = timed([&] { return run_call(*tool, args); });
    if (r.error()) return state.SkipWithError("type_text failed");
  }
  state.counters["median_ms"] = timed.median();
}

void BM_SetTextGetTextFloor(benchmark::State& state) {
  if (!target().ok) return state.SkipWithError("the fixture did not start");
  for (int i = 0; i < 10; ++i) {
    set_text("");
    if (!set_text(kText) || !get_text()) return state.SkipWithError("the floor's calls failed");
  }
  Timed timed;
  for (auto _ : state) {
    state.PauseTiming();
    set_text("");
    state.ResumeTiming();
    if (!timed([] { return set_text(kText) && get_text(); }))
      return state.SkipWithError("the floor's calls failed");
  }
  state.counters["median_ms"] = timed.median();
}

// A fixed count, enough that one slow answer of a loaded desktop does not
// decide the mean.
BENCHMARK(BM_TypeTextAtspiWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_SetTextGetTextFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double write = reporter.time_of("BM_TypeTextAtspiWrite").value_or(0);
  const double floor = reporter.time_of("BM_SetTextGetTextFloor").value_or(0);
  if (write > 0 && floor > 0)
    std::printf("type_text 200 ASCII via AT-SPI / (SetTextContents + GetText): %.2f (goal 1.5)\n", write / floor);
  const double write_median = reporter.counter_of("median_ms", "BM_TypeTextAtspiWrite").value_or(0);
  const double floor_median = reporter.counter_of("median_ms", "BM_SetTextGetTextFloor").value_or(0);
  if (write_median > 0 && floor_median > 0)
    std::printf("medians %.2f ms / %.2f ms: %.2f\n", write_median, floor_median, write_median / floor_median);
  if (target().ok) set_text("hello");
  kiv::testing::shared_desktop().stop();
  benchmark::Shutdown();
  return 0;
}
