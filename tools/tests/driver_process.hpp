// A child `kiv-driver` for the command's end-to-end tests: started with a
// chosen environment, fed lines on its standard input, read line by line with
// time limits, and stopped with its process group when the test ends; and the
// same driver spoken to over MCP.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/contract/json.hpp"
#include "kiv/core/service/contained_child.hpp"

namespace kiv::tools_test {

using kiv::Json;

// How a child kiv-driver is started: by default on a machine without a
// display or accessibility bus, its standard error inherited.
struct DriverEnvironment {
  std::vector<std::string> set;  // NAME=value
  bool headless = true;
  bool capture_stderr = false;
  // Start from an empty environment (only `set` and a plain PATH).
  bool clean = false;
};

// A child kiv-driver.
class DriverProcess {
 public:
  explicit DriverProcess(std::vector<std::string> args, const DriverEnvironment& env = {}) {
    std::vector<std::string> argv = {"env"};
    if (env.clean) argv.insert(argv.end(), {"-i", "PATH=/usr/bin:/bin"});
    if (env.headless)
      argv.insert(argv.end(), {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XAUTHORITY", "NO_AT_BRIDGE=1"});
    argv.insert(argv.end(), env.set.begin(), env.set.end());
    argv.push_back(KIV_DRIVER_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = kiv::core::spawn_contained_child(argv, true, true, env.capture_stderr);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    child_ = std::move(*child);
  }
  ~DriverProcess() { kiv::core::release_contained_child(child_); }

  void send(const std::string& line) {
    std::string text = line + "\n";
    auto w = kiv::core::write_all_no_sigpipe(child_.stdin_fd, text.data(), text.size());
    ASSERT_EQ(w.written, text.size());
  }
  // One response line, within the time limit.
  Json receive(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto line = read_line(limit);
    EXPECT_TRUE(line) << "no response line";
    if (!line) return Json();
    auto value = kiv::parse_json(*line);
    EXPECT_TRUE(value) << *line;
    return value.value_or(Json());
  }
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string read_all() {
    std::string out;
    while (auto line = read_line(std::chrono::seconds(20))) out += *line + "\n";
    return out;
  }
  // Everything the child writes to standard error until it closes it.
  std::string read_stderr(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{child_.stderr_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(child_.stderr_fd, chunk, sizeof chunk);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }
  int wait() {
    auto exit = kiv::core::wait_contained_child(child_);
    return exit && exit->code ? *exit->code : -1;
  }

 private:
  kiv::core::ContainedChild child_;
  std::string buffer_;
};

// `kiv-driver mcp` with exactly the given environment (a plain PATH and these
// variables), its answers matched to requests by id.
class McpDriver {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // `limit`: how long one request may wait for its answer.
  explicit McpDriver(const Environment& env, std::chrono::milliseconds limit = std::chrono::seconds(40))
      : process_({"mcp"}, environment(env)), limit_(limit) {}

  // The answer to the request (an empty value when none comes in time).
  Json request(const std::string& method, const Json& params) {
    Json msg = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    process_.send(msg.dump());
    for (;;) {
      auto line = process_.read_line(limit_);
      if (!line) return Json();
      auto value = kiv::parse_json(*line);
      if (value && value->contains("id") && (*value)["id"] == id_) return *value;
    }
  }
  void notify(const std::string& method) { process_.send(Json{{"jsonrpc", "2.0"}, {"method", method}}.dump()); }
  // The handshake every session starts with; returns the answer to initialize.
  Json initialize() {
    Json init = request("initialize", {{"protocolVersion", "2025-06-18"},
                                       {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
    notify("notifications/initialized");
    return init;
  }
  // The names tools/list answers, in its order.
  std::vector<std::string> tool_names() {
    const Json listed = request("tools/list", Json::object());
    std::vector<std::string> names;
    for (const auto& t : listed["result"]["tools"]) names.push_back(t["name"]);
    return names;
  }
  // A tool call's result object.
  Json call(const std::string& tool, const Json& args) {
    return request("tools/call", {{"name", tool}, {"arguments", args}})["result"];
  }
  // Closes the driver's input and waits for it to exit; its exit code.
  int close() {
    process_.close_input();
    return process_.wait();
  }

 private:
  static DriverEnvironment environment(const Environment& env) {
    DriverEnvironment out;
    out.clean = true;
    out.headless = false;
    for (const auto& [k, v] : env) out.set.push_back(k + "=" + v);
    return out;
  }

  DriverProcess process_;
  std::chrono::milliseconds limit_;
  int id_ = 0;
};

// The first text content of a tool result, or the whole result when it has none.
inline std::string text_of(const Json& result) {
  if (!result.contains("content")) return result.dump();
  for (const auto& c : result["content"])
    if (c["type"] == "text") return c["text"];
  return result.dump();
}

}  // namespace kiv::tools_test
