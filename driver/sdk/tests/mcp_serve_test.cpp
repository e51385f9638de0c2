// The stdio server's conversation loop over real pipes, in process: replies
// by id under load, a handler that throws, backpressure against a client
// that stops reading, and the ends of a conversation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/sdk/mcp_stdio.hpp"
#include "test_runtime.hpp"

namespace kiv::sdk {
namespace {

using namespace std::chrono_literals;

// A server serving one pair of pipes on a thread of its own.
class Served {
 public:
  explicit Served(int out_fd = -1) : server_(testing::make_test_runtime(false)) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    const int server_out = out_fd >= 0 ? out_fd : out[1];
    status_ = std::async(std::launch::async, [this, fd = in[0], server_out] {
      int status = server_.serve(fd, server_out);
      ::close(fd);
      return status;
    });
    server_write_end_ = out[1];
  }
  ~Served() {
    close_input();
    if (status_.valid()) status_.wait();
    if (server_write_end_ >= 0) ::close(server_write_end_);
    if (from_server_ >= 0) ::close(from_server_);
  }

  // Writes the line whole; false when the pipe stayed full for `limit`.
  bool send(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::string text = line + "\n";
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done < text.size()) {
      pollfd p{to_server_, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::write(to_server_, text.data() + done, std::min<std::size_t>(text.size() - done, 512));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::optional<Json> receive(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto value = parse_json(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        EXPECT_TRUE(value);
        return value;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_server_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }
  void close_output() {
    ::close(from_server_);
    from_server_ = -1;
  }
  // The serve() status, within the limit.
  std::optional<int> status(std::chrono::seconds limit = 30s) {
    if (status_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return status_.get();
  }

 private:
  McpServer server_;
  int to_server_ = -1, from_server_ = -1, server_write_end_ = -1;
  std::string buffer_;
  std::future<int> status_;
};

std::string call(int id, const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}
std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

TEST(McpServe, EveryRequestAnsweredOnceUnderLoadAndAThrowingHandler) {
  Served s;
  // Slow calls fill the workers; ping is still answered at once.
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(s.send(call(i, "get_recording_state", R"({"ms":1500})")));
  ASSERT_TRUE(s.send(ping(100)));
  auto first = s.receive(1s);
  ASSERT_TRUE(first) << "ping waited for the tool calls";
  EXPECT_EQ((*first)["id"], 100);
  // A handler that throws is answered with -32603 and its id.
  ASSERT_TRUE(s.send(call(101, "check_for_update")));
  std::map<int, Json> replies;
  for (int i = 200; i < 700; ++i) ASSERT_TRUE(s.send(i % 2 ? ping(i) : call(i, "probe", R"({"n":1})")));
  // A notification and a client's response get no reply.
  ASSERT_TRUE(s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(s.send(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
  s.close_input();
  while (auto r = s.receive(10s)) {
    const int id = (*r)["id"];
    EXPECT_FALSE(replies.count(id)) << "two replies for " << id;
    replies[id] = *r;
  }
  EXPECT_EQ(replies.size(), 8u + 1u + 500u);
  ASSERT_TRUE(replies.count(101));
  EXPECT_EQ(replies[101]["error"]["code"], -32603) << to_text(replies[101]);
  EXPECT_EQ(replies[8]["result"]["content"][0]["text"], "done");
  EXPECT_EQ(replies[200]["result"]["structuredContent"]["n"], 1);
  EXPECT_EQ(s.status(), 0);
}

TEST(McpServe, AClientThatStopsReadingStopsTheReading) {
  Served s;
  // Each reply is a 40 KB document; the client sends without reading.
  const std::string read = R"(,"method":"resources/read","params":{"uri":"skill://kiv-driver/LINUX.md"}})";
  int sent = 0;
  while (sent < 100000 && s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(sent) + read, 2s)) ++sent;
  // The server stopped taking lines: the client's pipe stayed full.
  EXPECT_LT(sent, 100000);
  EXPECT_GT(sent, 64);
  // Once the client reads again, every request is answered.
  int got = 0;
  while (got < sent) {
    auto r = s.receive(10s);
    ASSERT_TRUE(r) << got << " of " << sent;
    ++got;
  }
  s.close_input();
  EXPECT_FALSE(s.receive(2s));
  EXPECT_EQ(s.status(), 0);
}

TEST(McpServe, WriteAndReadErrorsEndTheConversationWithStatusOne) {
  {
    // A full output device.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Served s(full);
    ASSERT_TRUE(s.send(ping(1)));
    EXPECT_EQ(s.status(10s), 1);
    ::close(full);
  }
  {
    // The client closed its read end: EPIPE, not a signal.
    Served s;
    s.close_output();
    ASSERT_TRUE(s.send(ping(1)));
    EXPECT_EQ(s.status(10s), 1);
  }
  {
    // A read error is not taken for the end of input.
    auto runtime = testing::make_test_runtime(false);
    McpServer server(runtime);
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(server.serve(dir, out), 1);
    ::close(dir);
    ::close(out);
  }
}

}  // namespace
}  // namespace kiv::sdk
