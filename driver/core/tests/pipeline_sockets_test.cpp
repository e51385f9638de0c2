// The driver daemon's socket client and the recording's cursor sampler,
// against real Unix sockets served by the test. (Hyprland is not packaged
// here, so its IPC socket is served by the test.)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "kiv/core/pipeline/cursor_sampler.hpp"
#include "kiv/core/pipeline/daemon_ipc.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A listening Unix socket whose one connection is served by `serve`.
class Server {
 public:
  Server(std::string path, std::function<void(int)> serve) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this, serve = std::move(serve)] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string socket_path(const char* name) {
  return (fs::temp_directory_path() / ("kiv-" + std::to_string(::getpid()) + "-" + name)).string();
}

TEST(DaemonIpc, TwoRepliesInOnePacket) {
  auto path = socket_path("two.sock");
  Server server(path, [](int c) {
    read_line(c);
    std::string both = "{\"a\":1}\n{\"b\":2}\n";
    ::write(c, both.data(), both.size());
    read_line(c);
  });
  auto connection = connect_daemon_socket(path, {});
  ASSERT_TRUE(connection);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  EXPECT_EQ(*daemon_ipc_request(*connection, "{\"q\":1}", deadline), "{\"a\":1}");
  EXPECT_EQ(*daemon_ipc_request(*connection, "{\"q\":2}", deadline), "{\"b\":2}");
}

TEST(DaemonIpc, ReplyWithoutNewlineAndClosedWithoutReply) {
  auto path = socket_path("close.sock");
  int served = 0;
  Server server(path, [&](int c) {
    read_line(c);
    if (served++ == 0) ::write(c, "partial", 7);
  });
  auto deadline = Clock::now() + std::chrono::seconds(5);
  auto first = connect_daemon_socket(path, {});
  EXPECT_EQ(*daemon_ipc_request(*first, "x", deadline), "partial");
  auto second = connect_daemon_socket(path, {});
  EXPECT_EQ(daemon_ipc_request(*second, "x", deadline).error().kind, DaemonIpcError::Kind::closed_without_reply);
}

TEST(DaemonIpc, PathLimitsMissingSocketsAndPastDeadlines) {
  std::string long_path(108, 'a');
  EXPECT_EQ(connect_daemon_socket(long_path, {}).error().value(), ENAMETOOLONG);
  auto start = Clock::now();
  auto missing = connect_daemon_socket(socket_path("missing.sock"), {});
  EXPECT_EQ(missing.error().value(), ENOENT);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  auto path = socket_path("late.sock");
  Server server(path, [](int c) { read_line(c); });
  auto connection = connect_daemon_socket(path, {});
  auto err = daemon_ipc_request(*connection, "abc", Clock::now() - std::chrono::seconds(1)).error();
  EXPECT_EQ(err.kind, DaemonIpcError::Kind::write_failed);
  EXPECT_EQ(err.message, "daemon did not drain the socket in time (wrote 0/4 bytes)");
}

TEST(DaemonIpc, ReplyTimesOutWithTheBytesReceived) {
  auto path = socket_path("slow.sock");
  Server server(path, [](int c) {
    read_line(c);
    ::write(c, "half", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  auto connection = connect_daemon_socket(path, {});
  auto err = daemon_ipc_request(*connection, "q", Clock::now() + std::chrono::milliseconds(100)).error();
  EXPECT_EQ(err.kind, DaemonIpcError::Kind::reply_timed_out);
  EXPECT_EQ(err.received, 4u);
}

// The Hyprland session environment of one test, restored after it.
class HyprlandEnv {
 public:
  explicit HyprlandEnv(const std::string& runtime_dir) {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    ::setenv("XDG_SESSION_TYPE", "Wayland", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "sway:Hyprland", 1);
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "sig", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  }
  ~HyprlandEnv() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n, v->c_str(), 1);
      else ::unsetenv(n);
    }
  }

 private:
  static constexpr const char* kNames[] = {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                                           "HYPRLAND_INSTANCE_SIGNATURE", "XDG_RUNTIME_DIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class CursorSamplerTest : public ::testing::Test {
 protected:
  CursorSamplerTest() {
    runtime = fs::temp_directory_path() / ("kiv-hypr-" + std::to_string(::getpid()));
    fs::create_directories(runtime / "hypr" / "sig");
  }
  ~CursorSamplerTest() override { fs::remove_all(runtime); }
  std::string hypr_socket() const { return (runtime / "hypr" / "sig" / ".socket.sock").string(); }
  fs::path runtime;
};

TEST_F(CursorSamplerTest, RepliesAreParsedStrictly) {
  EXPECT_EQ(parse_cursor_reply(R"( {"x":10,"y":20} )"), (std::pair<double, double>{10, 20}));
  EXPECT_FALSE(parse_cursor_reply(R"({"x":"10","y":20})"));
  EXPECT_FALSE(parse_cursor_reply(R"({"x":10})"));
  EXPECT_FALSE(parse_cursor_reply(R"({"x":1,"y":2} {})"));
}

TEST_F(CursorSamplerTest, SamplesTheHyprlandPointerIntoCursorJsonl) {
  HyprlandEnv env(runtime.string());
  std::atomic<int> asked{0};
  Server hypr(hypr_socket(), [&](int c) {
    char buf[64];
    auto n = ::read(c, buf, sizeof buf);
    if (n == 11 && std::string(buf, 11) == "j/cursorpos") {
      ++asked;
      std::string reply = R"({"x":812,"y":440.5})";
      ::write(c, reply.data(), reply.size());
    }
  });
  auto dir = runtime / "rec";
  fs::create_directories(dir);
  auto sampler = CursorSampler::start(dir.string());
  ASSERT_TRUE(sampler);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto count = sampler->stop();
  EXPECT_GE(count, 2u);
  std::ifstream in(dir / "cursor.jsonl");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.substr(0, 8), "{\"t_ms\":");
  EXPECT_NE(line.find(".000,\"x\":812.00,\"y\":440.50}"), std::string::npos) << line;
  std::size_t lines = 1;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, count);
}

TEST_F(CursorSamplerTest, NoSamplesOutsideHyprland) {
  HyprlandEnv env(runtime.string());
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  auto dir = runtime / "rec2";
  fs::create_directories(dir);
  auto sampler = CursorSampler::start(dir.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = Clock::now();
  EXPECT_EQ(sampler->stop(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(30));  // a sleeping sampler wakes at once
  EXPECT_EQ(fs::file_size(dir / "cursor.jsonl"), 0u);
  for (auto [name, value] : {std::pair{"HYPRLAND_INSTANCE_SIGNATURE", ".."}, std::pair{"HYPRLAND_INSTANCE_SIGNATURE", "a/b"},
                             std::pair{"XDG_RUNTIME_DIR", "relative"}, std::pair{"XDG_CURRENT_DESKTOP", "GNOME"}}) {
    HyprlandEnv again(runtime.string());
    ::setenv(name, value, 1);
    SamplerStop stop;
    EXPECT_FALSE(query_hyprland_cursor(stop)) << name << "=" << value;
  }
}

}  // namespace
}  // namespace kiv::core
