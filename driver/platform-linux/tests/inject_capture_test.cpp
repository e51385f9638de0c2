// Window capture over the driver's own compositor's inject socket, against a
// stand-in compositor served by this test process: the reply reader's
// descriptor rules, the reply parser, the peer proofs and the pixels.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "atspi/native/session_facts.hpp"
#include "capture/inject_capture.hpp"
#include "capture/window_capture.hpp"
#include "compositor_stand_in.hpp"

namespace kiv::platform::capture {
namespace {

// A memory file holding `bytes`.
int memory_file(const std::vector<std::uint8_t>& bytes) {
  int fd = ::memfd_create("kiv-test-pixels", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Sends `text` with the given descriptors attached.
void send_with_fds(int sock, const std::string& text, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // The client may already have hung up (a refused handshake).
  (void)!::sendmsg(sock, &msg, MSG_NOSIGNAL);
}

std::string read_line(int sock) {
  std::string line;
  char c;
  while (::recv(sock, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

int listen_at(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// The compositor's side of one connection: the handshake reply, then the
// capture reply for the request.
struct Script {
  std::string hello = "kiv-inject v1\n";
  std::string reply = "image 2 1\n";
  std::vector<std::vector<std::uint8_t>> buffers = {{10, 20, 30, 255, 40, 50, 60, 128}};  // BGRA
};

class InjectStandIn {
 public:
  InjectStandIn(const std::string& path, Script script) : script_(std::move(script)), fd_(listen_at(path)) {
    ::setenv("KIV_INJECT_SOCKET", path.c_str(), 1);
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handshake_ = read_line(c);
      send_with_fds(c, script_.hello, {});
      request_ = read_line(c);
      std::vector<int> fds;
      for (const auto& b : script_.buffers) fds.push_back(memory_file(b));
      send_with_fds(c, script_.reply, fds);
      for (int fd : fds) ::close(fd);
      ::close(c);
    });
  }
  ~InjectStandIn() {
    finish();
    ::close(fd_);
  }
  // Waits for the one connection to end (or stops waiting for one).
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::string handshake_, request_;

 private:
  Script script_;
  int fd_;
  std::thread thread_;
};

int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The stand-in display closes its side of each peer check on a thread of
// its own: give it a moment before counting.
int settled_fd_count(int expected) {
  int n = open_fd_count();
  for (int i = 0; i < 100 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = open_fd_count();
  }
  return n;
}

class InjectCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_ = std::make_unique<test::WaylandSessionScope>(
        test::WaylandSessionScope::Vars{{"XDG_CURRENT_DESKTOP", "kiv-compositor"}});
    path_ = scope_->dir() + "/inject.sock";
    session::SessionWindow listed;
    listed.pid = static_cast<std::uint32_t>(::getpid());
    listed.window_id = kWindow;
    atspi::record_observed_windows({listed});
  }
  void TearDown() override {
    ::unsetenv("KIV_INJECT_SOCKET");
    scope_.reset();
  }
  Expected<RgbaImage, std::string> capture(Script script) {
    InjectStandIn server(path_, std::move(script));
    return capture_inject_window(kWindow, static_cast<std::uint32_t>(::getpid()));
  }
  static constexpr std::uint64_t kWindow = 4242;
  std::unique_ptr<test::WaylandSessionScope> scope_;
  std::string path_;
};

TEST_F(InjectCapture, PixelsArriveAsOneDescriptorAndAreSwizzled) {
  ASSERT_TRUE(capture(Script{}));  // warms what the process caches once
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = open_fd_count();
  {
    Script script;
    InjectStandIn server(path_, script);
    auto image = capture_inject_window(kWindow, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 128}));
  }
  // A buffer longer than the image is fine; the rest is ignored.
  Script longer;
  longer.buffers = {std::vector<std::uint8_t>(64, 7)};
  auto image = capture(longer);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->pixels.size(), 8u);
  // Every received descriptor was closed again.
  EXPECT_EQ(settled_fd_count(before), before);
}

TEST_F(InjectCapture, RequestNamesTheOwnerAfterTheHandshake) {
  InjectStandIn server(path_, Script{});
  ASSERT_TRUE(capture_inject_window(kWindow, static_cast<std::uint32_t>(::getpid())));
  server.finish();
  EXPECT_EQ(server.handshake_, "kiv-inject v1");
  EXPECT_EQ(server.request_, "s " + std::to_string(::getpid()));
}

TEST_F(InjectCapture, RefusalsOfTheReply) {
  ASSERT_TRUE(capture(Script{}));  // warms what the process caches once
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = open_fd_count();
  struct Case {
    std::string name;
    Script script;
    std::string message;
  };
  auto with = [](std::string hello, std::string reply, std::vector<std::vector<std::uint8_t>> buffers) {
    Script s;
    s.hello = std::move(hello);
    s.reply = std::move(reply);
    s.buffers = std::move(buffers);
    return s;
  };
  const std::vector<std::uint8_t> px(8, 1);
  std::vector<Case> cases = {
      {"refused", with("kiv-inject v1\n", "err window gone\n", {px}),
       "kiv-compositor: kiv-compositor refused window capture: window gone"},
      {"empty", with("kiv-inject v1\n", "image 0 4\n", {px}),
       "kiv-compositor: kiv-compositor returned an empty window image"},
      {"garbled", with("kiv-inject v1\n", "picture 2 1\n", {px}),
       "kiv-compositor: unexpected kiv-compositor capture reply: \"picture 2 1\""},
      {"no pixels", with("kiv-inject v1\n", "image 2 1\n", {}), "kiv-compositor: kiv-compositor sent no window pixels"},
      {"two descriptors", with("kiv-inject v1\n", "image 2 1\n", {px, px}),
       "kiv-compositor: kiv-compositor sent more than one descriptor"},
      {"short buffer", with("kiv-inject v1\n", "image 2 2\n", {px}),
       "kiv-compositor: kiv-compositor window pixels are shorter than the reported size"},
      {"handshake refused", with("err busy\n", "image 2 1\n", {px}),
       "kiv-compositor: kiv-compositor rejected the v1 handshake: busy"},
      {"other protocol", with("kiv-inject v2\n", "image 2 1\n", {px}),
       "kiv-compositor: kiv-compositor protocol mismatch: expected \"kiv-inject v1\", got \"kiv-inject v2\""},
  };
  for (auto& c : cases) {
    auto image = capture(c.script);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), c.message) << c.name;
  }
  EXPECT_EQ(settled_fd_count(before), before);
}

TEST_F(InjectCapture, IdentityAndPeerProofsComeFirst) {
  // A window never listed for the process.
  auto unlisted = capture_inject_window(kWindow + 1, static_cast<std::uint32_t>(::getpid()));
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), "kiv-compositor: window 4243 was not listed for process " + std::to_string(::getpid()));
  // No inject socket configured.
  auto unset = capture_inject_window(kWindow, static_cast<std::uint32_t>(::getpid()));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "kiv-compositor: KIV_INJECT_SOCKET is not set");
  // An inject socket served by another process than the display's.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = listen_at(path_);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(fd >= 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::setenv("KIV_INJECT_SOCKET", path_.c_str(), 1);
  auto other = capture_inject_window(kWindow, static_cast<std::uint32_t>(::getpid()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ::unlink(path_.c_str());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "kiv-compositor: KIV_INJECT_SOCKET and WAYLAND_DISPLAY name different compositor processes");
}

TEST_F(InjectCapture, RouteReportsFailuresAsUnprovenIdentity) {
  InjectStandIn server(path_, [] {
    Script s;
    s.reply = "err no such window\n";
    return s;
  }());
  auto answer = capture_window_route(WindowCaptureRoute::CompositorInject, kWindow,
                                     static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer),
            "surface_identity_unproven: Wayland capture cannot prove pixels belong to window 4242: kiv-compositor: "
            "kiv-compositor refused window capture: no such window");
}

TEST(InjectReplyParser, SizesAndErrors) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    const char* error;
  } cases[] = {
      {"image 640 480\n", std::make_pair(640u, 480u), nullptr},
      {"  image\t+3  4 \n", std::make_pair(3u, 4u), nullptr},
      {"image 3\n", std::nullopt, "unexpected kiv-compositor capture reply: \"image 3\""},
      {"image a 4\n", std::nullopt, "invalid digit found in string"},
      {"image 4294967296 1\n", std::nullopt, "number too large to fit in target type"},
      {"image -1 1\n", std::nullopt, "invalid digit found in string"},
      {"err\n", std::nullopt, "kiv-compositor refused window capture: "},
      {"er\n", std::nullopt, "unexpected kiv-compositor capture reply: \"er\""},
  };
  for (const auto& c : cases) {
    auto r = parse_window_capture_reply(c.line);
    if (c.size) {
      ASSERT_TRUE(r) << c.line << r.error();
      EXPECT_EQ(*r, *c.size);
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), c.error) << c.line;
    }
  }
}

TEST(InjectReplyReader, ClosedStreamAndTimeOut) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  timeval tv{0, 100000};
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto timed_out = read_inject_reply(pair[0]);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "kiv-compositor did not respond within the timeout");
  // A reply split over two writes is joined; a close before the line feed fails.
  ASSERT_EQ(::write(pair[1], "ima", 3), 3);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::write(pair[1], "ge 1 1\n", 7);
  });
  auto joined = read_inject_reply(pair[0]);
  later.join();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->line, "image 1 1\n");
  ASSERT_EQ(::write(pair[1], "image", 5), 5);
  ::close(pair[1]);
  auto closed = read_inject_reply(pair[0]);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "kiv-compositor closed the connection before responding");
  ::close(pair[0]);
}

}  // namespace
}  // namespace kiv::platform::capture
