// The DevTools reader against the floor of parsing the same text: a 15 MB
// reply routed by the reader and decoded by its waiting command, beside one
// plain parse of that text; and one command round trip through the engine
// against the same command written raw on a WebSocket.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

#include "bench_support.hpp"
#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/cdp_messages.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace {

namespace asio = boost::asio;
using namespace kiv::core;

// An accessibility-tree-like reply of about 15 MB.
const std::string& big_reply() {
  static const std::string text = [] {
    nlohmann::json nodes = nlohmann::json::array();
    for (int i = 0; nodes.dump().size() < 15'000'000 && i < 200000; ++i) {
      for (int k = 0; k < 1000; ++k, ++i) {
        nodes.push_back({{"nodeId", std::to_string(i)},
                         {"role", {{"type", "role"}, {"value", "row"}}},
                         {"name", {{"type", "computedString"}, {"value", "Row number " + std::to_string(i)}}},
                         {"childIds", {std::to_string(i + 1)}},
                         {"ignored", false}});
      }
    }
    return nlohmann::json({{"id", 1}, {"result", {{"nodes", nodes}}}}).dump();
  }();
  return text;
}

void BM_PlainParse(benchmark::State& state) {
  const auto& text = big_reply();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReaderRouteAndDecode(benchmark::State& state) {
  const auto& text = big_reply();
  asio::io_context io;
  CdpSharedState shared(io.get_executor());
  for (auto _ : state) {
    auto [sender, receiver] = make_reply_slot(io.get_executor());
    shared.pending[1] = std::move(sender);
    std::string copy = text;  // the reader owns the socket's text
    handle_cdp_text_message(shared, std::move(copy));
    auto fut = asio::co_spawn(io, receiver.wait(std::chrono::seconds(1)), asio::use_future);
    io.restart();
    io.run();
    auto wait = fut.get();
    auto reply = decode_cdp_reply(wait.delivery.text);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_CommandRoundTrip(benchmark::State& state) {
  kiv::testing::FakeDevtools server([](kiv::testing::FakeDevtoolsPeer& peer, const std::string& text) {
    auto id = nlohmann::json::parse(text)["id"].get<std::uint64_t>();
    peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
  });
  asio::io_context io;
  auto opened = asio::co_spawn(io, CdpConnection::connect(server.url()), asio::use_future);
  // The connection's reader keeps the context busy: run until connected.
  while (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto connection = std::get<CdpConnection::Handle>(opened.get());
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
          auto r = co_await send_cdp_command(connection, "Runtime.evaluate", kiv::Json::object(), std::nullopt);
          co_return r.ok();
        },
        asio::use_future);
    io.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    benchmark::DoNotOptimize(f.get());
  }
  connection.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

// The floor: the same command text written and its reply read on the bare
// WebSocket transport, without numbering, routing or decoding.
void BM_RawRoundTrip(benchmark::State& state) {
  kiv::testing::FakeDevtools server([](kiv::testing::FakeDevtoolsPeer& peer, const std::string& text) {
    auto id = nlohmann::json::parse(text)["id"].get<std::uint64_t>();
    peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
  });
  asio::io_context io;
  auto opened = asio::co_spawn(io, connect_websocket_transport(server.url(), std::chrono::seconds(10)), asio::use_future);
  io.run();
  auto transport = std::get<std::shared_ptr<CdpTransport>>(opened.get());
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
          auto error = co_await transport->write(R"({"id":1,"method":"Runtime.evaluate","params":{}})");
          auto reply = co_await transport->read();
          co_return !error && reply.kind == TransportRead::Kind::text;
        },
        asio::use_future);
    io.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    benchmark::DoNotOptimize(f.get());
  }
  transport->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace

BENCHMARK(BM_RawRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRouteAndDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* road, const char* floor) {
    if (auto t = reporter.road_and_floor(road, floor))
      std::printf("%-24s %12.0f  floor %12.0f  ratio %.2f\n", road + 3, t->first, t->second, t->first / t->second);
  };
  std::printf("\n");
  ratio("BM_ReaderRouteAndDecode", "BM_PlainParse");
  ratio("BM_CommandRoundTrip", "BM_RawRoundTrip");
  benchmark::Shutdown();
  return 0;
}
