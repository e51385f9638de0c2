// Keyed gates: one holder per key, different keys independent, FIFO order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/keyed_gates.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
namespace asio = boost::asio;

asio::awaitable<void> pause(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> worker(KeyedGates<TabGateKey>* gates, std::vector<std::string>* log, std::string name,
                             TabGateKey key, int hold) {
  auto held = co_await gates->lock_gate(key, co_await asio::this_coro::executor);
  log->push_back(name + "+");
  co_await pause(hold);
  log->push_back(name + "-");
}

TEST(KeyedGates, SameKeyWaitsInOrderOtherKeysDoNot) {
  KeyedGates<TabGateKey> gates;
  std::vector<std::string> log;
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ProcessFingerprint old_browser{10, 100, "/usr/lib/chromium/chromium"};
    ProcessFingerprint new_browser{10, 200, "/usr/lib/chromium/chromium"};
    asio::co_spawn(ex, worker(&gates, &log, "a", TabGateKey{old_browser, "T"}, 30), asio::detached);
    asio::co_spawn(ex, worker(&gates, &log, "b", TabGateKey{old_browser, "T"}, 1), asio::detached);
    asio::co_spawn(ex, worker(&gates, &log, "c", TabGateKey{old_browser, "T"}, 1), asio::detached);
    asio::co_spawn(ex, worker(&gates, &log, "d", TabGateKey{old_browser, "U"}, 1), asio::detached);
    asio::co_spawn(ex, worker(&gates, &log, "e", TabGateKey{new_browser, "T"}, 1), asio::detached);
    co_return;
  });
  EXPECT_EQ(gates.size(), 3u);
  // a holds T; d and e run meanwhile; b then c get T after a lets go.
  auto pos = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(pos("d-"), pos("a-"));
  EXPECT_LT(pos("e-"), pos("a-"));
  EXPECT_LT(pos("a-"), pos("b+"));
  EXPECT_LT(pos("b-"), pos("c+"));
}

}  // namespace
}  // namespace kiv::core
