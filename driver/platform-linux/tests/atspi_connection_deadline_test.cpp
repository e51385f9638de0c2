// The accessibility connection under an operation deadline, against a bus
// that accepts connections and never answers. Each case runs in a child
// process: the connection and its permit are process-wide, and the
// unanswered attempts must not reach the other tests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "atspi/native/connection.hpp"
#include "atspi/native/deadline.hpp"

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

}  // namespace
}  // namespace kiv::platform::test
