// The Tk send route against a real wish on Xvfb.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop_support.hpp"
#include "input/tk_send.hpp"

namespace kiv::platform::test {
namespace {

struct TkFixture {
  TkFixture() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/../../../testing/fixtures/tk_fixture.tcl";
      ::execl("/usr/bin/wish", "wish", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
    std::string s;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') s += c;
    ready = s;
  }
  ~TkFixture() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  pid_t pid = -1;
  int out = -1;
  std::string ready;
};

TEST(TkSend, TextArrivesUnchangedAndOnlyForTheProvenPid) {
  ASSERT_TRUE(x11_fixture_desktop());
  TkFixture tk;
  ASSERT_EQ(tk.ready, "ready kiv-tk-target " + std::to_string(tk.pid));
  // Braces, backslashes, brackets and dollars are text, never Tcl.
  auto sent = input::tk_send_text(static_cast<std::uint32_t>(tk.pid), "a{b}c\\d [exit] $env é");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(*sent);
  // The interpreter answers another pid: not this route, nothing inserted.
  auto other = input::tk_send_text(static_cast<std::uint32_t>(::getpid()), "zzz");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(::waitpid(tk.pid, nullptr, WNOHANG), 0);  // "[exit]" did not run
}

// A read-only entry ignores the insert without an error: an entry that
// already held the text must not count as written.
TEST(TkSend, AnInsertTheEntryIgnoredIsNotReportedAsWritten) {
  ASSERT_TRUE(x11_fixture_desktop());
  TkFixture tk;
  ASSERT_EQ(tk.ready, "ready kiv-tk-target " + std::to_string(tk.pid));
  ASSERT_EQ(std::system("printf 'send kiv-tk-target {.entry configure -state readonly}\\nexit 0\\n' | wish"), 0);
  auto sent = input::tk_send_text(static_cast<std::uint32_t>(tk.pid), "x");  // the entry holds "x"
  ASSERT_FALSE(sent) << "an ignored insert was reported as written";
  EXPECT_EQ(sent.error().kind(), ErrorKind::input_may_have_landed) << sent.error().message();
}

TEST(TkSend, NoSuchApplicationIsNotThisRoute) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto none = input::tk_send_text(1, "text");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kiv::platform::test
