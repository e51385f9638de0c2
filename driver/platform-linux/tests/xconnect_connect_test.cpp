// Opening an X connection inside an action (for input, for the focus checks
// and for the window reads of actions): a server that accepts the
// connection and never answers its set-up is given up at the step's limit,
// the blocked connect returns at once after the cancel (so the interaction
// lock is free for the next action), and real servers, with and without an
// authority cookie, over the local socket and TCP, still connect.
#include <X11/Xauth.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_frame.hpp"
#include "focus/interaction_lock.hpp"
#include "input/mpx_actions.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "pointer/app_round_trip.hpp"
#include "pointer/point_hit.hpp"
#include "pointer/pointer_delivery.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "x11/connection.hpp"
#include "x11/foreground.hpp"

#include "silent_x_server.hpp"

namespace kiv::platform::x11 {
namespace {

using namespace std::chrono_literals;
using session::Clock;
using testing::ScopedEnv;
using test::SilentXServer;

// A private Xvfb; `extra` adds its options (an authority file, TCP).
class PrivateXvfb {
 public:
  explicit PrivateXvfb(std::vector<std::string> extra) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(fds[1], 3);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "320x240x24"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    number_ = number;
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& number() const { return number_; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

// An authority file holding one cookie for this host's local connections
// to any display.
void write_cookie(const std::string& path, const std::string& cookie) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  Xauth entry{};
  entry.family = FamilyWild;
  entry.address = host;
  entry.address_length = static_cast<unsigned short>(std::strlen(host));
  std::string number;
  entry.number = number.data();
  entry.number_length = 0;
  std::string name = "MIT-MAGIC-COOKIE-1";
  entry.name = name.data();
  entry.name_length = static_cast<unsigned short>(name.size());
  std::string data = cookie;
  entry.data = data.data();
  entry.data_length = static_cast<unsigned short>(data.size());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(XauWriteAuth(f, &entry), 1);
  std::fclose(f);
}

TEST(XconnectConnect, AServerThatNeverAnswersIsGivenUpAtTheLimitAndFreesTheLock) {
  SilentXServer silent;
  ASSERT_TRUE(silent.ok());
  ScopedEnv display("DISPLAY", silent.name().c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  session::detect_wayland_session();

  // Each connects inside the action: the connections for input and for the
  // focus checks, and the window reads of actions (the point of a target in
  // its window, the screen point of a click, the person's focus kept around
  // an accessibility action, the window over a point, the ping before a
  // press). Each tells how its connect came back: "connected", the failure's
  // text, or none where the read only tells that it got no answer.
  using Outcome = std::optional<std::string>;
  auto told = [](const auto& r) -> Outcome { return r ? "connected" : r.error().message(); };
  struct Case {
    const char* label;
    std::function<Outcome()> connect;
  } cases[] = {
      {"input connection", [told] { return told(open_x11_input_connection()); }},
      {"focus check connection", [told] { return told(open_verification_connection()); }},
      {"target point in its window",
       [told] {
         actions::TargetDescription target;
         target.cached_bounds = core::ElementRect{10, 20, 100, 50};
         return told(actions::element_point_in_window(4242, target, 0x200001));
       }},
      {"click's screen point", [told] { return told(pointer::window_point_to_screen(0x200001, {5, 5})); }},
      {"person's focus around an accessibility action",
       []() -> Outcome {
         input::PersonFocusKeeper person;
         person.save();
         person.give_back();
         return std::nullopt;
       }},
      {"window over a point",
       []() -> Outcome { return pointer::point_top_level_window(5, 5) ? Outcome("connected") : std::nullopt; }},
      {"top-level ancestor",
       []() -> Outcome { return pointer::top_level_ancestor(0x200001) ? Outcome("connected") : std::nullopt; }},
      {"ping before a press",
       []() -> Outcome { return pointer::application_round_trip(0x200001, 5s) ? Outcome("connected") : std::nullopt; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto accepted_before = silent.accepted();
    // The step holds the interaction lock while it connects, as a desktop
    // action does; it reports when (and how) its connect came back.
    auto returned = std::make_shared<std::promise<Outcome>>();
    auto returned_future = returned->get_future();
    const auto start = Clock::now();
    auto r = session::run_action_step<int>("desktop scroll", 400ms,
                                           [returned, connect = c.connect](const auto&) -> Result<int> {
                                             auto lock = focus::acquire_interaction_lock();
                                             if (!lock) return fail(lock.error());
                                             returned->set_value(connect());
                                             return 1;
                                           });
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::foreground_timeout);
    EXPECT_EQ(r.error().message(),
              "foreground_timeout: desktop scroll did not complete within 400ms; the X server or the target "
              "application may be wedged. Take a screenshot before retrying");
    EXPECT_LT(took, 2s);
    // The cancel ended the set-up although the server is still there and
    // still silent.
    ASSERT_EQ(returned_future.wait_for(2s), std::future_status::ready);
    const Outcome how = returned_future.get();
    EXPECT_NE(how, "connected");
    if (how) {
      EXPECT_NE(how->find("socket, pipe or stream error"), std::string::npos) << *how;
    }
    EXPECT_EQ(silent.accepted(), accepted_before + 1);

    // The next action is not held up by the abandoned one.
    const auto next_start = Clock::now();
    auto next = session::run_action_step<int>("desktop click", 3s, [](const auto&) -> Result<int> {
      auto lock = focus::acquire_interaction_lock();
      if (!lock) return fail(lock.error());
      return 2;
    });
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, 2);
    EXPECT_LT(Clock::now() - next_start, 1s);
  }

  // A connection opened in an action that is already cancelled is dead
  // from the start: it fails at once instead of waiting on the server.
  {
    session::ActionScope scope(10s);
    session::cancel_action_io(*scope.context());
    const auto start = Clock::now();
    auto conn = open_x11_input_connection();
    EXPECT_FALSE(conn);
    EXPECT_LT(Clock::now() - start, 1s);
  }
  session::detect_wayland_session();
}

TEST(XconnectConnect, RealServersConnectWithAndWithoutACookieOverTheSocketAndTcp) {
  const auto folder = std::filesystem::temp_directory_path() / ("xconnect-auth-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string cookie_file = (folder / "server").string();
  const std::string wrong_file = (folder / "wrong").string();
  const std::string empty_file = (folder / "empty").string();
  write_cookie(cookie_file, "0123456789abcdef");
  write_cookie(wrong_file, "fedcba9876543210");
  std::fclose(std::fopen(empty_file.c_str(), "wb"));

  PrivateXvfb open_server({"-listen", "tcp"});
  PrivateXvfb guarded_server({"-nolisten", "tcp", "-auth", cookie_file});
  ASSERT_FALSE(open_server.number().empty());
  ASSERT_FALSE(guarded_server.number().empty());

  struct Case {
    std::string display;
    std::string authority;
    bool connects;
  } cases[] = {
      {":" + open_server.number(), empty_file, true},
      {"unix:" + open_server.number() + ".0", empty_file, true},
      {"localhost:" + open_server.number(), empty_file, true},
      {":" + guarded_server.number(), cookie_file, true},
      {":" + guarded_server.number() + ".0", cookie_file, true},
      {":" + guarded_server.number(), wrong_file, false},
      {":" + guarded_server.number(), empty_file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display + " with " + c.authority);
    ScopedEnv authority("XAUTHORITY", c.authority.c_str());
    // Outside an action and inside one the answer is the same.
    auto plain = XConnection::open(c.display.c_str());
    EXPECT_EQ(static_cast<bool>(plain), c.connects);
    session::ActionScope scope(10s);
    auto conn = XConnection::open_within_action(c.display.c_str());
    ASSERT_EQ(static_cast<bool>(conn), c.connects) << (conn ? "" : conn.error().message());
    if (!conn) continue;
    EXPECT_EQ(conn->screen_number(), 0);
    EXPECT_EQ(conn->screen()->width_in_pixels, 320);
    EXPECT_TRUE(conn->sync());
    // The socket is the action's: its cancel cuts the connection.
    session::cancel_action_io(*scope.context());
    EXPECT_FALSE(conn->sync());
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kiv::platform::x11
