// The accessibility bus connection: where its address comes from, what is
// cached, and the debug lines. The connection is cached for the process, so
// each case runs in a fresh child process of the test binary.
#include <cstdlib>
#include <future>
#include <thread>

#include "atspi/native/connection.hpp"
#include "atspi/native/debug.hpp"
#include "atspi/native/window_list.hpp"
#include "desktop_support.hpp"

namespace kiv::platform::test {
namespace {

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

struct AddressCase {
  const char* name;
  const char* at_spi_bus_address;  // nullptr: the real accessibility bus address
  bool break_session_bus;
  bool debug;
  int expected_exit;          // 0 connected, 1 failed
  const char* expected_err;   // regular expression over the child's standard error
};

class ConnectionAddress : public ::testing::TestWithParam<AddressCase> {};

// Runs in the child: connects twice, prints what happened, exits 0 when connected.
[[noreturn]] void connect_and_exit(bool debug) {
  atspi::override_atspi_debug_for_tests(debug);
  auto first = atspi::atspi_connection();
  auto second = atspi::atspi_connection();
  if (first && second) {
    std::fprintf(stderr, "connected same=%d\n", *first == *second ? 1 : 0);
    std::exit(0);
  }
  std::fprintf(stderr, "error1=%s\n", first ? "none" : first.error().message().c_str());
  std::fprintf(stderr, "error2=%s\n", second ? "none" : second.error().message().c_str());
  std::exit(1);
}

TEST_P(ConnectionAddress, ConnectsFromTheRightSource) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const AddressCase& c = GetParam();
  if (!in_death_test_child()) {
    ASSERT_TRUE(x11_fixture_desktop());
    // The child inherits this environment.
  }
  if (in_death_test_child()) {
    if (c.at_spi_bus_address != nullptr) ::setenv("AT_SPI_BUS_ADDRESS", c.at_spi_bus_address, 1);
    if (c.break_session_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-session-bus", 1);
  }
  EXPECT_EXIT(connect_and_exit(c.debug), ::testing::ExitedWithCode(c.expected_exit), c.expected_err);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConnectionAddress,
    ::testing::Values(
        // The real accessibility bus address works without the session bus.
        AddressCase{"direct", nullptr, true, true, 0, "^connected same=1\n$"},
        // Empty: silently ignored, the session bus is asked.
        AddressCase{"empty", "", false, true, 0, "^connected same=1\n$"},
        AddressCase{"invalid_debug", "not-an-address", false, true, 0,
                    "^\\[kiv-atspi\\] AT_SPI_BUS_ADDRESS not-an-address invalid \\([^)]*\\); asking "
                    "org.a11y.Bus\nconnected same=1\n$"},
        AddressCase{"invalid_quiet", "not-an-address", false, false, 0, "^connected same=1\n$"},
        // Unreachable and no session bus: each call repeats the whole discovery.
        AddressCase{"unreachable", "unix:path=/nonexistent/kiv-a11y-bus", true, true, 1,
                    "^\\[kiv-atspi\\] AT_SPI_BUS_ADDRESS unix:path=/nonexistent/kiv-a11y-bus unreachable \\(.*\\); "
                    "asking org.a11y.Bus\n"
                    "\\[kiv-atspi\\] AT_SPI_BUS_ADDRESS unix:path=/nonexistent/kiv-a11y-bus unreachable .*\n"
                    "error1=AT-SPI connect failed: .*\nerror2=AT-SPI connect failed: .*\n$"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

[[noreturn]] void connect_concurrently_and_exit() {
  const atspi::AtspiConnection* seen[8] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      auto c = atspi::atspi_connection();
      slot = c ? *c : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (auto* s : seen) {
    if (s == nullptr || s != seen[0]) std::exit(1);
  }
  std::exit(0);
}

TEST(Connection, ConcurrentFirstCallersShareOneConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!in_death_test_child()) {
    ASSERT_TRUE(x11_fixture_desktop());
  }
  EXPECT_EXIT(connect_concurrently_and_exit(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void list_and_exit() {
  atspi::override_atspi_debug_for_tests(true);
  auto windows = atspi::atspi_list_windows(std::nullopt);
  std::exit(windows.empty() ? 0 : 1);
}

TEST(Connection, AListingWithoutBusIsEmptyAndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!in_death_test_child()) {
    ASSERT_TRUE(x11_fixture_desktop());
  } else {
    ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/kiv-a11y-bus", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-session-bus", 1);
  }
  EXPECT_EXIT(list_and_exit(), ::testing::ExitedWithCode(0),
              "\\[kiv-atspi\\] atspi list_windows failed: AT-SPI connect failed: ");
}

TEST(Connection, WarmUpReportsTheOutcome) {
  ASSERT_TRUE(x11_fixture_desktop());
  std::optional<std::optional<Error>> outcome;
  atspi::warm_up_atspi_connection([&](std::optional<Error> e) { outcome = std::move(e); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value()) << (*outcome)->message();
}

TEST(Connection, BlockingEntryRunsOffTheRuntimeThreads) {
  ASSERT_TRUE(x11_fixture_desktop());
  // From the run-time's own worker the operation must not block that worker.
  std::promise<bool> done;
  atspi::atspi_runtime().spawn([&] {
    bool ran_elsewhere = atspi::atspi_block_on([] { return !atspi::atspi_runtime().on_worker(); });
    done.set_value(ran_elsewhere);
  });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace kiv::platform::test
