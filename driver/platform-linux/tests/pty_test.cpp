// Text written to the master of a terminal's pty arrives as typed input.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "session/action_scope.hpp"
#include "tty/pty_master.hpp"

namespace kiv::platform::tty {
namespace {

// The pty fixture with its standard output on a pipe.
struct PtyFixture {
  PtyFixture() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/../../../testing/fixtures/pty_fixture.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~PtyFixture() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  std::string line() {
    std::string s;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  pid_t pid = -1;
  int out = -1;
};

TEST(PtyMaster, WritesOnlyToTheNumberedMaster) {
  PtyFixture f;
  ASSERT_GT(f.pid, 0);
  std::string number = f.line();
  ASSERT_FALSE(number.empty());
  auto n = static_cast<std::uint32_t>(std::stoul(number));
  auto none = pty_master_lookup(f.pid, n + 1000, "nope\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = pty_master_lookup(f.pid, n, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  auto wrote = pty_master_lookup(f.pid, n, "héllo {world}\n");
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(f.line(), "got héllo {world}");
}

// Typed text is input: once the action has timed out or was cancelled,
// nothing of it reaches the shell.
TEST(PtyMaster, NothingIsWrittenOnceTheActionIsOver) {
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::milliseconds budget;
  } cases[] = {
      {"deadline passed", false, std::chrono::milliseconds(0)},
      {"action cancelled", true, std::chrono::milliseconds(10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyFixture f;
    ASSERT_GT(f.pid, 0);
    std::string number = f.line();
    ASSERT_FALSE(number.empty());
    const auto n = static_cast<std::uint32_t>(std::stoul(number));
    {
      auto context = session::new_action_scope(c.budget);
      if (c.cancel) session::cancel_action_io(*context);
      session::ActionScope scope(context);
      auto late = pty_master_lookup(f.pid, n, "late\n");
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().kind(), ErrorKind::foreground_timeout) << late.error().message();
    }
    // The fixture reads one line: the first that reached the pty.
    auto wrote = pty_master_lookup(f.pid, n, "after\n");
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(f.line(), "got after");
  }
}

TEST(PtyMaster, AGoneProcessIsNotFound) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto r = pty_master_lookup(child, 0, "x");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace kiv::platform::tty
