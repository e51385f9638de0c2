// One tools/call of a no-op tool along the whole pipeline road (request text
// in, JSON-RPC response text out), and one tools/list of the contract's
// tools, each beside the floor of parsing the request and writing the same
// response JSON. Prints the ratios after the runs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "kiv/contract/catalogue.hpp"
#include "kiv/core/pipeline/call_entry.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/mcp_result.hpp"
#include "kiv/core/pipeline/tool_list.hpp"

namespace {

using kiv::Json;
using namespace kiv::core;

class NoopTool final : public DriverTool {
 public:
  explicit NoopTool(ToolDescriptor d) : d_(std::move(d)) {}
  const ToolDescriptor& definition() const override { return d_; }
  Task<ToolResult> call(const Json&, const CallContext&) override { co_return text_result("ok"); }

 private:
  ToolDescriptor d_;
};

struct Runtime {
  Runtime() {
    core = make_driver_core();
    core->sessions = std::make_shared<SessionRegistry>();
    core->policies = std::make_shared<FixedToolPolicies>(PolicySlot{}, PolicySlot{});
    core->desktop_lane = std::make_shared<DesktopInputLane>();
    core->streaks = std::make_shared<ActionStreakTable>();
    for (const auto& c : kiv::contract::tool_contracts()) {
      ToolDescriptor d{c.name, c.description, c.input_schema, c.read_only_hint, c.destructive_hint, c.idempotent_hint,
                       c.open_world_hint};
      core->tools.register_tool(std::make_shared<NoopTool>(std::move(d)));
    }
    ToolDescriptor config{"get_config", "Reads the driver configuration.", kiv::AnyJson(Json{{"type", "object"}, {"properties", Json::object()}})};
    core->tools.register_tool(std::make_shared<NoopTool>(std::move(config)));
    auto authorization = std::make_shared<AuthorizationContext>();
    authorization->runtime_id = random_runtime_id();
    auto s = std::make_shared<CallScope>();
    s->connection = runtime_hex(authorization->runtime_id);
    s->authorization = authorization;
    scope.core = core.get();
    scope.scope = s;
  }
  std::unique_ptr<DriverCore> core;
  CallContext scope;
  boost::asio::io_context io;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

const std::string kCallRequest =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_config","arguments":{"session":"bench"}}})";
const std::string kListRequest = R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})";

Json response(const Json& id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

// The whole road: request text, dispatch, the checked envelope, response text.
std::string handle_call(Runtime& rt, const std::string& request) {
  Json parsed = *kiv::parse_json(request);
  const Json& params = parsed["params"];
  std::string name = params["name"].get<std::string>();
  Json args = params["arguments"];
  ToolResult result;
  auto task = [&]() -> Task<void> {
    auto r = co_await call_nested_tool(*rt.core, std::move(name), std::move(args), rt.scope);
    result = std::move(r);
  };
  boost::asio::co_spawn(rt.io, task(), boost::asio::detached);
  rt.io.run();
  rt.io.restart();
  Json envelope = write_mcp_result(params["name"].get<std::string>(), write_envelope(result));
  return kiv::to_text(response(parsed["id"], std::move(envelope)));
}

std::string handle_list(Runtime& rt, const std::string& request) {
  Json parsed = *kiv::parse_json(request);
  Json result = Json::object();
  result["tools"] = tools_list(rt.core->tools, *rt.core->policies);
  return kiv::to_text(response(parsed["id"], std::move(result)));
}

void BM_ToolCall(benchmark::State& state) {
  auto& rt = runtime();
  for (auto _ : state) benchmark::DoNotOptimize(handle_call(rt, kCallRequest));
}

void BM_ToolCallFloor(benchmark::State& state) {
  auto& rt = runtime();
  Json out = *kiv::parse_json(handle_call(rt, kCallRequest));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kiv::parse_json(kCallRequest));
    benchmark::DoNotOptimize(kiv::to_text(out));
  }
}

void BM_ToolsList(benchmark::State& state) {
  auto& rt = runtime();
  for (auto _ : state) benchmark::DoNotOptimize(handle_list(rt, kListRequest));
}

void BM_ToolsListFloor(benchmark::State& state) {
  auto& rt = runtime();
  Json out = *kiv::parse_json(handle_list(rt, kListRequest));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kiv::parse_json(kListRequest));
    benchmark::DoNotOptimize(kiv::to_text(out));
  }
}

BENCHMARK(BM_ToolCall);
BENCHMARK(BM_ToolCallFloor);
BENCHMARK(BM_ToolsList);
BENCHMARK(BM_ToolsListFloor);

// Keeps each benchmark's time per iteration for the ratio lines.

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* road, const char* floor) {
    if (auto t = reporter.road_and_floor(road, floor))
      std::printf("%-12s %10.0f ns  floor %8.0f ns  ratio %.1f\n", road + 3, t->first, t->second, t->first / t->second);
  };
  std::printf("\n");
  ratio("BM_ToolCall", "BM_ToolCallFloor");
  ratio("BM_ToolsList", "BM_ToolsListFloor");
  benchmark::Shutdown();
  return 0;
}
