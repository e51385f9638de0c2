#include "kiv/sdk/mcp_stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/mcp_result.hpp"
#include "kiv/core/service/mcp_initialize.hpp"
#include "kiv/core/service/skill_resources.hpp"
#include "kiv/core/random_id.hpp"
#include "kiv/core/pipeline/tool_list.hpp"
#include "kiv/sdk/native_entries.hpp"
#include "mcp_wire.hpp"

namespace kiv::sdk {

namespace asio = boost::asio;

namespace {

void log_line(const std::string& text) {
  std::string line = "kiv-driver: " + text + "\n";
  (void)::write(2, line.data(), line.size());
}

}  // namespace

Expected<Json, McpMethodError> mcp_resource_method(std::string_view method, const Json* params) {
  if (params != nullptr && !params->is_null() && !params->is_object())
    return unexpected(McpMethodError{-32602, "params must be an object"});
  const bool has_params = params != nullptr && params->is_object();
  if (has_params && params->contains("cursor"))
    return unexpected(McpMethodError{-32602, "this resource catalog has no continuation cursor"});
  const core::SkillCatalogue& catalogue = core::skill_catalogue();
  if (method == "skills/list") {
    Json r = Json::object();
    r["skills"] = Json::array({catalogue.manifest});
    return r;
  }
  if (method == "resources/list") {
    Json r = Json::object();
    r["resources"] = catalogue.resources;
    return r;
  }
  const Json* uri = nullptr;
  if (has_params) {
    auto it = params->find("uri");
    if (it != params->end()) uri = &*it;
  }
  if (uri == nullptr || !uri->is_string()) return unexpected(McpMethodError{-32602, "uri must be a string"});
  const std::string& text = uri->get_ref<const std::string&>();
  if (method == "skills/get") {
    if (text != catalogue.manifest["uri"].get<std::string>()) return unexpected(McpMethodError{-32602, "unknown skill URI"});
    Json r = Json::object();
    r["skill"] = catalogue.manifest;
    return r;
  }
  auto doc = core::document_for_uri(text);
  if (!doc) return unexpected(McpMethodError{-32602, "unknown resource URI"});
  Json item = Json::object();
  item["uri"] = text;
  item["mimeType"] = "text/markdown";
  item["text"] = std::string(doc->text);
  Json r = Json::object();
  r["contents"] = Json::array({std::move(item)});
  return r;
}

McpServer::McpServer(std::shared_ptr<DirectRuntime> runtime)
    : runtime_(std::move(runtime)), transport_("kiv-driver:mcp-" + core::random_uuid_text()) {
  authorization_ = runtime_->compatibility_context(transport_);
}

McpServer::~McpServer() = default;

core::Task<Json> McpServer::call_tool(const Json& params) {
  std::string name;
  Json args = Json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) {
      std::string_view v = n->get_ref<const std::string&>();
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      name = std::string(v);
    }
    auto a = params.find("arguments");
    if (a != params.end()) args = *a;
  }
  auto op = run_admitted_session_call(runtime_, authorization_, name, std::move(args));
  std::optional<core::ToolResult> result = co_await std::move(op);
  if (!result) result = core::error_result_from_str("the owning Kiv Driver runtime has been shut down");
  Json envelope = core::write_envelope(*result);
  co_return core::write_mcp_result(name, std::move(envelope));
}

std::optional<std::optional<std::string>> McpServer::answer_protocol(const McpRequest& request) {
  const std::string& method = request.method;
  std::optional<std::string> reply;
  if (method == "tools/list" || method == "tools/call") return std::nullopt;
  if (method == "initialize") {
    reply = mcp_result_text(request.id, core::initialize_result());
  } else if (method == "ping") {
    reply = mcp_result_text(request.id, Json::object());
  } else if (method == "skills/list" || method == "skills/get" || method == "resources/list" ||
             method == "resources/read") {
    const Json* params = request.params.get().is_null() ? nullptr : &request.params.get();
    auto r = mcp_resource_method(method, params);
    reply = r ? mcp_result_text(request.id, *r) : mcp_error_text(request.id, r.error().code, r.error().message);
  } else {
    reply = mcp_error_text(request.id, kMcpMethodNotFound, mcp_unknown_method_message(method));
  }
  // A notification is never answered.
  if (!request.id) reply.reset();
  return std::optional<std::optional<std::string>>(std::in_place, std::move(reply));
}

core::Task<std::optional<std::string>> McpServer::answer_driver(McpRequest request) {
  std::optional<std::string> reply;
  try {
    if (request.method == "tools/list") {
      core::DriverCore& core = runtime_->core();
      Json result = Json::object();
      result["tools"] = core::tools_list(core.tools, *core.policies);
      reply = mcp_result_text(request.id, result);
    } else {
      auto op = call_tool(request.params.get());
      Json result = co_await std::move(op);
      reply = mcp_result_text(request.id, result);
    }
  } catch (const std::exception& e) {
    log_line("request " + request.method + " ended with an internal fault: " + e.what());
    reply = mcp_error_text(request.id, kMcpInternalError, std::string("Internal error: ") + e.what());
  } catch (...) {
    log_line("request " + request.method + " ended with an internal fault");
    reply = mcp_error_text(request.id, kMcpInternalError, "Internal error");
  }
  if (!request.id) reply.reset();
  co_return reply;
}

core::Task<std::optional<std::string>> McpServer::handle_line(std::string line) {
  McpReading reading = read_mcp_line(line);
  line.clear();
  if (auto* done = std::get_if<std::optional<std::string>>(&reading)) co_return std::move(*done);
  McpRequest request = std::move(std::get<McpRequest>(reading));
  if (auto now = answer_protocol(request)) co_return std::move(*now);
  auto op = answer_driver(std::move(request));
  std::optional<std::string> reply = co_await std::move(op);
  co_return reply;
}

std::optional<std::string> McpServer::handle_line_sync(std::string line) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, handle_line(std::move(line)), asio::use_future);
  io.run();
  return fut.get();
}

namespace {

// Backpressure: reading stops while this many calls run, or while the calls
// in flight and the replies waiting to be written reach kMaxOutstanding, or
// while the text of the calls in flight or of the waiting replies reaches
// kMcpMaxMessageBytes. A client that never reads its replies thus holds the
// server at a fixed size instead of growing it.
constexpr std::size_t kMaxCallsInFlight = 32;
constexpr std::size_t kMaxOutstanding = 64;
constexpr std::size_t kMaxWaitingBytes = kMcpMaxMessageBytes;
constexpr int kWorkerThreads = 4;
// After the end of input (or a failed write) the calls in flight get this
// long to finish; calls still running then are given up.
constexpr auto kDrainLimit = std::chrono::seconds(60);
// The last replies get this long to be written once nothing else is left.
constexpr auto kFlushLimit = std::chrono::seconds(10);
// Writes go out in pieces no larger than what a pipe takes at once once it
// polls writable, so a writer never blocks past its deadline.
constexpr std::size_t kWritePiece = 4096;

std::string errno_text(int err) { return std::strerror(err); }

// One conversation over a pair of descriptors: the bounded reply queue and
// its writer thread, the count of calls in flight, and the wake-up pipe of
// the reading thread.
class Conversation {
 public:
  explicit Conversation(int out_fd) : out_fd_(out_fd) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    writer_ = std::thread([this] { write_loop(); });
  }
  ~Conversation() {
    finish_writing(std::chrono::steady_clock::now());
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  int wake_fd() const { return wake_[0]; }

  // Blocks the reading thread until one more line may be taken; false once
  // output has failed.
  bool wait_for_room() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return write_failed_ || (in_flight_ < kMaxCallsInFlight && in_flight_ + queue_.size() < kMaxOutstanding &&
                               in_flight_bytes_ < kMaxWaitingBytes && queued_bytes_ < kMaxWaitingBytes);
    });
    return !write_failed_;
  }

  void post(std::string reply) {
    std::lock_guard lock(mu_);
    enqueue(std::move(reply));
  }

  std::uint64_t call_started(std::size_t bytes, std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    ++in_flight_;
    in_flight_bytes_ += bytes;
    const std::uint64_t token = ++next_call_;
    calls_.emplace(token, std::move(id));
    return token;
  }

  void call_finished(std::uint64_t token, std::size_t bytes, std::optional<std::string> reply) {
    std::lock_guard lock(mu_);
    // A call given up at shutdown was answered already.
    if (calls_.erase(token) == 0) return;
    --in_flight_;
    in_flight_bytes_ -= bytes;
    if (reply) enqueue(std::move(*reply));
    cv_.notify_all();
  }

  // Waits until no call runs or the deadline passes; answers the calls
  // still running with an error and returns how many there were.
  std::size_t drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
    const std::size_t left = calls_.size();
    for (auto& [token, id] : calls_) {
      if (id)
        enqueue(mcp_error_text(id, kMcpInternalError,
                               "Internal error: the call was given up when the server stopped before it finished"));
    }
    calls_.clear();
    in_flight_ = 0;
    in_flight_bytes_ = 0;
    return left;
  }

  // Writes what is queued (until the deadline at most) and stops the writer.
  void finish_writing(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      if (!writer_.joinable()) return;
      closing_ = true;
      flush_deadline_ = deadline;
      cv_.notify_all();
    }
    writer_.join();
  }

  // The errno of the failed write, or 0.
  int write_error() {
    std::lock_guard lock(mu_);
    return write_failed_ ? (write_errno_ != 0 ? write_errno_ : EIO) : 0;
  }

 private:
  void enqueue(std::string reply) {
    if (write_failed_) return;
    reply += '\n';
    queued_bytes_ += reply.size();
    queue_.push_back(std::move(reply));
    cv_.notify_all();
  }

  // Writes one reply whole; false on a write error or when the deadline of
  // the final flush passes.
  bool write_reply(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      int wait_ms = -1;
      {
        std::lock_guard lock(mu_);
        if (closing_) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(flush_deadline_ -
                                                                            std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            write_errno_ = ETIMEDOUT;
            return false;
          }
          wait_ms = static_cast<int>(left.count());
        } else {
          wait_ms = 1000;  // wakes up now and then to notice the close
        }
      }
      pollfd p{out_fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        write_errno_ = errno;
        return false;
      }
      if (ready == 0) continue;
      const std::size_t piece = std::min(kWritePiece, text.size() - done);
      ssize_t n = ::write(out_fd_, text.data() + done, piece);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        write_errno_ = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void write_loop() {
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty() || write_failed_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool ok = write_reply(next);
      std::lock_guard lock(mu_);
      queued_bytes_ -= next.size();
      if (!ok) {
        write_failed_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
      }
      cv_.notify_all();
      if (!ok) return;
    }
  }

  const int out_fd_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t in_flight_bytes_ = 0;
  std::uint64_t next_call_ = 0;
  std::map<std::uint64_t, std::optional<std::string>> calls_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point flush_deadline_{};
  bool write_failed_ = false;
  int write_errno_ = 0;
  std::thread writer_;
};

enum class InputEnd { end_of_input, read_error, output_failed };

}  // namespace

int McpServer::serve(int in_fd, int out_fd) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkerThreads; ++i) workers.emplace_back([&io] { io.run(); });
  auto conversation = std::make_unique<Conversation>(out_fd);
  Conversation& conv = *conversation;

  auto on_line = [&](std::string line) {
    if (!conv.wait_for_room()) return;
    const std::size_t bytes = line.size();
    std::optional<std::string> now;
    std::optional<McpRequest> request;
    try {
      McpReading reading = read_mcp_line(line);
      line.clear();
      line.shrink_to_fit();
      if (auto* done = std::get_if<std::optional<std::string>>(&reading)) {
        now = std::move(*done);
      } else {
        request = std::move(std::get<McpRequest>(reading));
        if (auto answered = answer_protocol(*request)) {
          now = std::move(*answered);
          request.reset();
        }
      }
    } catch (const std::exception& e) {
      log_line(std::string("a message could not be read: ") + e.what());
      now = mcp_error_text(request ? request->id : std::nullopt, kMcpInternalError,
                           std::string("Internal error: ") + e.what());
      request.reset();
    }
    if (now) conv.post(std::move(*now));
    if (!request) return;
    std::optional<std::string> id = request->id;
    const std::uint64_t token = conv.call_started(bytes, id);
    auto op = answer_driver(std::move(*request));
    asio::co_spawn(io, std::move(op),
                   [&conv, token, bytes, id](std::exception_ptr fault, std::optional<std::string> reply) {
                     if (fault) {
                       log_line("a request ended with an internal fault");
                       reply.reset();
                       if (id) reply = mcp_error_text(id, kMcpInternalError, "Internal error");
                     }
                     conv.call_finished(token, bytes, std::move(reply));
                   });
  };
  auto on_oversized = [&] {
    if (conv.wait_for_room()) conv.post(mcp_oversized_message_text());
  };

  McpLineSplitter splitter;
  InputEnd end = InputEnd::end_of_input;
  int read_errno = 0;
  std::vector<char> chunk(65536);
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {conv.wake_fd(), POLLIN, 0}};
    int ready = ::poll(fds, conv.wake_fd() >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (conv.write_error() != 0) {
      end = InputEnd::output_failed;
      break;
    }
    if (ready < 0) {
      read_errno = errno;
      end = InputEnd::read_error;
      break;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      read_errno = EBADF;
      end = InputEnd::read_error;
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      read_errno = errno;
      end = InputEnd::read_error;
      break;
    }
    if (n == 0) break;
    splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), on_line, on_oversized);
    if (conv.write_error() != 0) {
      end = InputEnd::output_failed;
      break;
    }
  }
  if (end == InputEnd::end_of_input) splitter.finish(on_line);

  const std::size_t given_up = conv.drain(std::chrono::steady_clock::now() + kDrainLimit);
  conv.finish_writing(std::chrono::steady_clock::now() + kFlushLimit);
  int status = 0;
  if (end == InputEnd::read_error) {
    log_line("reading standard input failed: " + errno_text(read_errno));
    status = 1;
  }
  if (int err = conv.write_error(); err != 0) {
    log_line("writing standard output failed: " + errno_text(err));
    status = 1;
  }
  if (given_up > 0) {
    // Those calls still hold the runtime and the worker threads; nothing
    // can be torn down under them, so the process ends here.
    log_line(std::to_string(given_up) + " call(s) did not finish in time and were given up");
    std::fflush(stderr);
    std::_Exit(status);
  }
  conversation.reset();
  guard.reset();
  for (auto& t : workers) t.join();
  return status;
}

}  // namespace kiv::sdk
