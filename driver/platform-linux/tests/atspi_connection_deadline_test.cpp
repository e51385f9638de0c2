// The accessibility connection under an operation deadline, against a bus
// that accepts connections and never answers. Each case runs in a child
// process: the connection and its permit are process-wide, and the
// unanswered attempts must not reach the other tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "atspi/native/bus_probe.hpp"
#include "atspi/native/connection.hpp"
#include "atspi/native/deadline.hpp"

extern char** environ;

namespace kiv::platform::test {
namespace {

using atspi::Clock;
using namespace std::chrono_literals;

// A unix socket that takes connections into its backlog and never reads
// or writes: every exchange over it waits for ever.
class SilentBus {
 public:
  SilentBus() {
    char tmpl[] = "/tmp/kiv-silent-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentBus() { remove(); }
  // Closes the socket and removes its folder (a death-test child ends with
  // _Exit, which runs no destructor).
  void remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return fd_ >= 0; }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// A private dbus-daemon listening in a folder of its own; stopped, reaped
// and removed by `stop` or on scope exit.
class BusDaemon {
 public:
  BusDaemon() {
    char tmpl[] = "/tmp/kiv-probe-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    address_ = "unix:path=" + dir_ + "/bus";
    const std::string address_arg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address_arg.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing else of ours: a death test's status pipe held open by the
    // daemon would keep its parent waiting.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && pid_ > 0 && !ready_; ++i) {
      try {
        (void)sdbus::createSessionBusConnectionWithAddress(address_);
        ready_ = true;
      } catch (const sdbus::Error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ~BusDaemon() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// 0 when an operation of `limit` that asks for the connection returns
// expired within its deadline plus the 500 ms grace (and a margin), else a
// code that says what went wrong.
int bounded_connect(Clock::duration limit) {
  const auto started = Clock::now();
  auto outcome = atspi::with_operation_deadline(limit, [] { return atspi::atspi_connection(); });
  const auto took = Clock::now() - started;
  if (outcome.has_value() && outcome->has_value()) return 2;  // connected to a bus that never answered
  if (took > limit + atspi::kAbandonGrace + 700ms) return 3;
  if (outcome.has_value()) return 4;  // failed, but not reported as expired
  return 0;
}

class AtspiConnectionDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(bus_.ok());
  }
  SilentBus bus_;
};

TEST_F(AtspiConnectionDeadline, AnOperationStopsWaitingOnAnUnansweringBus) {
  EXPECT_EXIT(
      {
        ::setenv("AT_SPI_BUS_ADDRESS", bus_.address().c_str(), 1);
        const int code = bounded_connect(1s);
        bus_.remove();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AtspiConnectionDeadline, WaitingForAnotherAttemptIsBoundedByTheDeadline) {
  EXPECT_EXIT(
      {
        ::setenv("AT_SPI_BUS_ADDRESS", bus_.address().c_str(), 1);
        // The start-up attempt, outside any operation, hangs on the bus
        // with the permit held.
        std::thread([] { (void)atspi::atspi_connection(); }).detach();
        std::this_thread::sleep_for(300ms);
        const int code = bounded_connect(1s);
        bus_.remove();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// The accessibility bus address comes from the session bus (AT_SPI_BUS_ADDRESS
// unset): a real session bus whose org.a11y.Bus names the silent socket.
TEST_F(AtspiConnectionDeadline, AnAnnouncedBusThatNeverAnswersIsBoundedByTheDeadline) {
  EXPECT_EXIT(
      {
        int code = 10;
        {
          BusDaemon session;
          if (session.ready()) {
            ::unsetenv("AT_SPI_BUS_ADDRESS");
            ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
            auto connection = sdbus::createSessionBusConnectionWithAddress(session.address());
            connection->requestName("org.a11y.Bus");
            auto object = sdbus::createObject(*connection, "/org/a11y/bus");
            const std::string silent = bus_.address();
            object->registerMethod("GetAddress").onInterface("org.a11y.Bus").implementedAs([silent] {
              return silent;
            });
            object->finishRegistration();
            connection->enterEventLoopAsync();
            code = bounded_connect(1s);
            connection->leaveEventLoop();
          }
          session.stop();
        }
        bus_.remove();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// A session bus that never answers bounds the caller the same way.
TEST_F(AtspiConnectionDeadline, ASessionBusThatNeverAnswersIsBoundedByTheDeadline) {
  EXPECT_EXIT(
      {
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        const int code = bounded_connect(1s);
        bus_.remove();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// The probe on its own: only a bus that completes the handshake answers,
// and each wait ends at the deadline.
TEST(BusProbe, AnswersOnlyForABusThatCompletesTheHandshake) {
  SilentBus silent;
  BusDaemon daemon;
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(daemon.ready()) << "dbus-daemon did not start";
  using Kind = dbus::ProbeOutcome::Kind;
  struct Case {
    std::string address;
    Kind kind;
  } cases[] = {
      {daemon.address(), Kind::answered},
      // The first unix entry is the one probed; escapes are undone.
      {"tcp:host=127.0.0.1,port=9;" + daemon.address(), Kind::answered},
      {silent.address(), Kind::timed_out},
      {"unix:path=/nonexistent/kiv%2dbus", Kind::failed},
      {"unix:abstract=kiv-no-such-bus-name", Kind::failed},
      {"tcp:host=127.0.0.1,port=9", Kind::unsupported},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    const auto outcome = dbus::probe_bus(c.address, started + 300ms);
    EXPECT_EQ(outcome.kind, c.kind) << c.address << ": " << outcome.detail;
    EXPECT_LT(Clock::now() - started, 2s) << c.address;
  }
}

}  // namespace
}  // namespace kiv::platform::test
