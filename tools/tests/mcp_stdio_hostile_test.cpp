// Drives the built `kiv-driver mcp` as a hostile or careless client would:
// invalid messages, huge ids, deep nesting, an oversized line, many calls in
// flight, a client that stops reading, broken standard streams and a display
// that accepts and never answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/contract/json.hpp"
#include "kiv/core/service/contained_child.hpp"

namespace {

using kiv::Json;
using namespace std::chrono_literals;

// `kiv-driver mcp` run through sh, so a test can redirect or close its
// standard streams; no display, no bus.
class Driver {
 public:
  explicit Driver(const std::string& redirections = "", bool pipe_stdout = true, std::string display = "") {
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XAUTHORITY",
                                     "-u", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE=1"};
    if (!display.empty()) argv.push_back("DISPLAY=" + display);
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" mcp " + redirections, KIV_DRIVER_BINARY});
    auto child = kiv::core::spawn_contained_child(argv, true, pipe_stdout, true);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    child_ = std::move(*child);
  }
  ~Driver() { kiv::core::release_contained_child(child_); }

  // Writes everything; false when the driver stopped reading for `limit`.
  bool send(const std::string& text, std::chrono::milliseconds limit = 20s) {
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done < text.size()) {
      pollfd p{child_.stdin_fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      auto w = kiv::core::write_all_no_sigpipe(child_.stdin_fd, text.data() + done,
                                               std::min<std::size_t>(text.size() - done, 4096));
      done += w.written;
      if (w.error != 0 && w.error != EAGAIN) return false;
    }
    return true;
  }
  bool line(const std::string& l, std::chrono::milliseconds limit = 20s) { return send(l + "\n", limit); }
  std::optional<Json> receive(std::chrono::milliseconds limit = 30s) {
    auto text = receive_text(limit);
    if (!text) return std::nullopt;
    auto value = kiv::parse_json(*text);
    EXPECT_TRUE(value) << text->substr(0, 200);
    return value;
  }
  std::optional<std::string> receive_text(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }
  void close_output() {
    ::close(child_.stdout_fd);
    child_.stdout_fd = -1;
  }
  // The exit, or none when the driver is still running after `limit`.
  std::optional<kiv::core::ChildExit> wait(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto exit = kiv::core::try_reap_child(child_);
      if (!exit) return std::nullopt;
      if (*exit) return *exit;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string errors() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(child_.stderr_fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
  pid_t pid() const { return child_.pid; }

 private:
  kiv::core::ContainedChild child_;
  std::string buffer_;
};

std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }

// The resident memory of a process, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(KivDriverHostileInput, EachBadMessageGetsItsAnswerAndTheConversationGoesOn) {
  Driver driver;
  const std::string long_method(5000, 'm');
  struct Case {
    std::string line;
    Json id;         // the id of the reply
    int code;        // 0: a result
    std::string message;
  } cases[] = {
      {ping("123456789012345678901234"), nullptr, 0, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600,
       "Invalid Request: id must be a string or an integer"},
      {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", nullptr, -32600,
       "Invalid Request: id must be a string or an integer"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", nullptr, -32600,
       "Invalid Request: id must be a string or an integer"},
      {R"({"id":3,"method":"ping"})", 3, -32600, R"(Invalid Request: "jsonrpc" must be "2.0")"},
      {R"({"jsonrpc":"2.0","id":4,"method":")" + long_method + R"("})", 4, -32601,
       "no method " + std::string(128, 'm') + "..."},
      {std::string(10'000'000, '[') + std::string(10'000'000, ']'), nullptr, -32700,
       "Parse error: nesting deeper than 128 levels"},
      {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"p\xffng\"}", nullptr, -32700, ""},
      {std::string("{\"jsonrpc\":\"2.0\",\"id\":6,") + '\0' + "\"method\":\"ping\"}", nullptr, -32700, ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\r", 7, 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(driver.line(c.line));
    // A client's response is never answered: the next reply is the ping's.
    ASSERT_TRUE(driver.line(R"({"jsonrpc":"2.0","id":99,"result":{}})"));
    auto reply = driver.receive();
    ASSERT_TRUE(reply) << c.line.substr(0, 80);
    if (c.code == 0) {
      EXPECT_TRUE(reply->contains("result")) << kiv::to_text(*reply);
    } else {
      EXPECT_EQ((*reply)["error"]["code"], c.code) << c.line.substr(0, 80);
      if (!c.message.empty()) {
        EXPECT_EQ((*reply)["error"]["message"], c.message);
      }
    }
    if (!c.id.is_null()) {
      EXPECT_EQ((*reply)["id"], c.id);
    } else if (c.code != 0) {
      EXPECT_TRUE((*reply)["id"].is_null()) << kiv::to_text(*reply);
    }
  }
  driver.close_input();
  auto exit = driver.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST(KivDriverHostileInput, IdsComeBackByteForByte) {
  Driver driver;
  for (std::string id : {"123456789012345678901234", "-98765432109876543210987654321", "18446744073709551616",
                         "\"x\\u00e9\""}) {
    ASSERT_TRUE(driver.line(ping(id)));
    if (id[0] == '"') id = "\"x\xC3\xA9\"";
    EXPECT_EQ(driver.receive_text(), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
  driver.close_input();
  auto exit = driver.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST(KivDriverHostileInput, ManyCallsInFlightAnOversizedLineAndAClientThatStopsReading) {
  Driver driver;
  // An oversized line is answered at once and skipped; the conversation
  // goes on.
  std::string big(64u << 20, 'x');
  big += "yyyy\n";
  ASSERT_TRUE(driver.send(big));
  big.clear();
  big.shrink_to_fit();
  auto over = driver.receive();
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)["error"]["code"], -32600);
  EXPECT_TRUE((*over)["id"].is_null());
  EXPECT_EQ((*over)["error"]["message"], "Invalid Request: the message is longer than 67108864 bytes");

  // Thousands of pipelined calls and resource reads (40 KB replies), sent
  // without reading a reply: the driver stops reading instead of growing.
  const std::string call = R"(,"method":"tools/call","params":{"name":"get_guide","arguments":{"topic":"menus"}}})";
  const std::string read = R"(,"method":"resources/read","params":{"uri":"skill://kiv-driver/LINUX.md"}})";
  int sent = 0;
  while (sent < 30000) {
    const std::string id = R"({"jsonrpc":"2.0","id":)" + std::to_string(sent);
    if (!driver.line(id + (sent % 2 ? call : read), 3s)) break;
    ++sent;
  }
  EXPECT_LT(sent, 30000) << "the driver kept reading while nobody read its replies";
  EXPECT_LT(resident_kib(driver.pid()), 400 * 1024);
  std::map<long, int> seen;
  for (int i = 0; i < sent; ++i) {
    auto reply = driver.receive();
    ASSERT_TRUE(reply) << i << " of " << sent;
    ASSERT_TRUE((*reply)["id"].is_number()) << kiv::to_text(*reply).substr(0, 200);
    ++seen[(*reply)["id"].get<long>()];
    EXPECT_TRUE(reply->contains("result"));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(sent));
  driver.close_input();
  EXPECT_FALSE(driver.receive(5s));
  auto exit = driver.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST(KivDriverStandardStreams, WriteErrorsReadEndClosedAndClosedDescriptors) {
  {
    // Output on a full device: a write error, exit 1.
    Driver driver(">/dev/full", false);
    ASSERT_TRUE(driver.line(ping("1")));
    auto exit = driver.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1);
    EXPECT_NE(driver.errors().find("writing standard output failed"), std::string::npos);
  }
  {
    // The client closes its read end: no SIGPIPE death, exit 1.
    Driver driver;
    driver.close_output();
    ASSERT_TRUE(driver.line(ping("1")));
    auto exit = driver.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, 0);
    EXPECT_EQ(exit->code, 1);
  }
  {
    // Standard output and error closed at start: pinned to /dev/null, the
    // conversation runs and ends normally.
    Driver driver(">&- 2>&-", false);
    ASSERT_TRUE(driver.line(ping("1")));
    ASSERT_TRUE(driver.line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"health_report","arguments":{}}})"));
    ASSERT_TRUE(driver.line(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
    driver.close_input();
    auto exit = driver.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
  }
  {
    // Standard input closed at start reads as an empty input.
    Driver driver("<&-");
    auto exit = driver.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
  }
}

// A listening X display socket that never accepts: connections wait in its
// backlog and never get an answer.
class SilentDisplay {
 public:
  SilentDisplay() {
    ::mkdir("/tmp/.X11-unix", 01777);
    for (int n = 917; n < 950 && fd_ < 0; ++n) {
      std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (::access(path.c_str(), F_OK) == 0) continue;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
        path_ = path;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentDisplay() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string path_, display_;
};

TEST(KivDriverHealth, ADisplayThatNeverAnswersDoesNotHoldTheReportOrTheExit) {
  SilentDisplay silent;
  ASSERT_FALSE(silent.display().empty());
  Driver driver("", true, silent.display());
  ASSERT_TRUE(driver.line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"health_report","arguments":{}}})"));
  ASSERT_TRUE(driver.line(ping("2")));
  auto first = driver.receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 2) << "ping waited for the health report";
  auto report = driver.receive(30s);
  ASSERT_TRUE(report) << "the health report hung on the silent display";
  EXPECT_EQ((*report)["id"], 1);
  const Json& checks = (*report)["result"]["structuredContent"]["checks"];
  bool named = false;
  for (const auto& c : checks)
    if (c["name"] == "ax_capability")
      named = c["message"].get<std::string>().find("did not answer within 3 seconds") != std::string::npos;
  EXPECT_TRUE(named) << kiv::to_text(checks);
  driver.close_input();
  auto exit = driver.wait(15s);
  ASSERT_TRUE(exit) << "end of input did not end the process";
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
