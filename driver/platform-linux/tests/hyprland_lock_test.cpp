// Hyprland's lock state and display power over its IPC socket, against a
// stand-in IPC server of this process (the Wayland display's stand-in is
// served by the same process, as on a real session): the reply reader, the
// lock reason, and the observation round trip's proofs, retry and limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "compositor/hyprland_lock.hpp"
#include "compositor_stand_in.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HyprlandLock, LockedReplies) {
  struct Case {
    const char* reply;
    std::optional<bool> locked;
    const char* error;
  } cases[] = {
      {R"({"locked":true})", true, nullptr},
      {R"({"locked":false,"extra":1})", false, nullptr},
      {"[true]", true, nullptr},
      {R"({"locked":true,"locked":false})", std::nullopt, "invalid Hyprland IPC JSON: duplicate field `locked`"},
      {R"({"other":true})", std::nullopt, "invalid Hyprland IPC JSON: missing field `locked`"},
      {"[]", std::nullopt, "invalid Hyprland IPC JSON: invalid length 0, expected struct Locked with 1 element"},
      {R"("locked")", std::nullopt, "invalid Hyprland IPC JSON: invalid type: string, expected struct Locked"},
      {R"({"locked":"yes"})", std::nullopt, "invalid Hyprland IPC JSON: invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = compositor::parse_hyprland_locked(c.reply);
    if (c.locked) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().message();
      EXPECT_EQ(*r, *c.locked) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message(), c.error) << c.reply;
    }
  }
  // Text that is no JSON at all.
  auto garbage = compositor::parse_hyprland_locked("ok");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("invalid Hyprland IPC JSON: ", 0), 0u);
}

// A Hyprland session whose IPC answers with `answer`.
struct Hyprland {
  explicit Hyprland(SocketServer::Answer answer)
      : scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "locksig"}}),
        ipc(scope.dir() + "/hypr/locksig/.socket.sock", std::move(answer), false) {}
  WaylandSessionScope scope;
  SocketServer ipc;
};

TEST(HyprlandLock, ReasonFromTheLockAndTheMonitors) {
  struct Case {
    const char* locked;
    const char* monitors;
    std::optional<std::string> reason;
    bool asks_monitors;  // only when the session is known to be unlocked
  } cases[] = {
      {R"({"locked":true})", "[]", "session_locked", false},
      {R"({"locked":false})", R"([{"name":"A","dpmsStatus":true},{"name":"B","dpmsStatus":false}])",
       "compositor_dpms_off", true},
      {R"({"locked":false})", R"([{"name":"A","dpmsStatus":true},{"name":"B"}])", std::nullopt, true},
      {R"({"locked":false})", "[]", std::nullopt, true},
      {R"({"locked":false})", "not a list", std::nullopt, true},
      {"[false]", R"([{"name":"A","dpmsStatus":false}])", "compositor_dpms_off", true},
      {"garbage", R"([{"name":"A","dpmsStatus":false}])", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Hyprland h([&c](const std::string& r) {
      return r == "j/locked" ? std::string(c.locked) : r == "j/monitors" ? std::string(c.monitors) : std::string();
    });
    EXPECT_EQ(compositor::hyprland_lock_reason(), c.reason) << c.locked << " " << c.monitors;
    std::vector<std::string> asked{"j/locked"};
    if (c.asks_monitors) asked.push_back("j/monitors");
    EXPECT_EQ(h.ipc.requests(), asked) << c.locked << " " << c.monitors;
  }
  // No Hyprland at all: no reason.
  WaylandSessionScope none;
  EXPECT_EQ(compositor::hyprland_lock_reason(), std::nullopt);
}

// Answers the first `stalls` requests only after `stall`, the others at once.
struct StallingAnswer {
  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  SocketServer::Answer answer(int stalls, std::chrono::milliseconds stall) const {
    return [seen = seen, done = done, stalls, stall](const std::string&) {
      if (++*seen <= stalls) std::this_thread::sleep_for(stall);
      ++*done;
      return std::string(R"({"locked":true})");
    };
  }
  // The server's handlers must be finished before it goes.
  bool finished() const {
    return eventually([&] { return *done == *seen; }, 5s);
  }
};

TEST(HyprlandLock, ObservationRetriesOneTimeOut) {
  struct Case {
    const char* name;
    int stalls;
    std::optional<std::chrono::milliseconds> budget;  // the action's deadline
    int requests;
    const char* error;
  } cases[] = {
      {"answers at once", 0, std::nullopt, 1, nullptr},
      {"one time-out, then an answer", 1, std::nullopt, 2, nullptr},
      {"two time-outs", 2, std::nullopt, 2, "Hyprland IPC observation failed after 2 attempt(s): Hyprland IPC query timed out"},
      {"no time for a retry", 1, 1030ms, 1, "Hyprland IPC observation failed after 1 attempt(s): Hyprland IPC query timed out"},
      {"the action's time is up", 0, 0ms, 0, "Hyprland IPC query timed out"},
  };
  for (const auto& c : cases) {
    StallingAnswer stalling;
    {
      Hyprland h(stalling.answer(c.stalls, 1300ms));
      std::optional<session::ActionScope> scope;
      if (c.budget) scope.emplace(*c.budget);
      const auto started = Clock::now();
      auto r = compositor::hyprland_observe("j/locked");
      const auto took = Clock::now() - started;
      if (c.error == nullptr) {
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, R"({"locked":true})") << c.name;
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
      }
      // Each attempt has a second at most; the retry follows 50 ms later.
      EXPECT_LT(took, std::chrono::milliseconds(1000 * c.requests + 400)) << c.name;
      if (c.requests == 2) {
        EXPECT_GE(took, 1050ms) << c.name;
      }
      EXPECT_TRUE(stalling.finished()) << c.name;
      EXPECT_EQ(static_cast<int>(h.ipc.requests().size()), c.requests) << c.name;
    }
  }
}

// A listening socket of a forked child: its peer credentials name another
// process than this one's Wayland display stand-in.
class ForeignListener {
 public:
  explicit ForeignListener(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 8);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(HyprlandLock, ASocketOfAnotherProcessIsNeverAsked) {
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "othersig"}});
  ForeignListener foreign(scope.dir() + "/hypr/othersig/.socket.sock");
  auto r = compositor::hyprland_observe("j/locked");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Hyprland IPC and WAYLAND_DISPLAY name different compositor processes");
  EXPECT_EQ(compositor::hyprland_lock_reason(), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform::test
