// The client side of a private worker: a child process that serves the
// driver core over its standard input and output, one compact JSON request
// line and one JSON answer line per exchange, strictly one at a time.
//
// The client owns the worker's pipes and child record. A failed exchange
// that leaves the channel in doubt stops the worker; a stopped channel never
// reopens. Requests block the calling thread for up to the request limit.
//
// Lock order: the client lock, then the child record's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/service/contained_child.hpp"
#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

inline constexpr std::chrono::milliseconds kWorkerRequestLimit{120000};

// A buffered reader of the worker's output.
struct LineReader {
  int fd = -1;
  std::string buffer;
};

class WorkerClient {
 public:
  // Takes the worker's child record (its stdin and stdout must be pipes).
  WorkerClient(core::ContainedChild child, std::string generation, std::uint64_t first_request_id = 0,
               std::chrono::milliseconds request_limit = kWorkerRequestLimit);
  // Stops the worker (without taking the client lock: the client is gone).
  ~WorkerClient();
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  const std::string& generation() const { return generation_; }
  // Marks the client closed: every later request is refused as shut down.
  void close();

  // One exchange; the answer's `result` (null when absent) or an SdkError.
  Expected<Json, SdkError> request(std::string_view operation, std::optional<std::string> name,
                                   std::optional<Json> arguments, std::optional<std::string> session_handle);

 private:
  friend void shutdown_worker(WorkerClient& client);
  void shutdown_locked();

  const std::string generation_;
  const std::chrono::milliseconds limit_;
  std::atomic<bool> client_closed_{false};
  std::mutex mu_;  // the client lock
  int stdin_fd_ = -1;
  std::optional<LineReader> reader_;
  std::mutex child_mu_;
  core::ContainedChild child_;
  std::uint64_t next_request_id_ = 0;
  bool channel_closed_ = false;
};

// worker_request: the client's one exchange.
Expected<Json, SdkError> worker_request(WorkerClient& client, std::string_view operation,
                                        std::optional<std::string> name, std::optional<Json> arguments,
                                        std::optional<std::string> session_handle);
// Sends "close_session" for the handle and ignores the outcome.
void close_worker_session(WorkerClient& client, const std::string& session_handle);
// Stops the worker (takes the client lock).
void shutdown_worker(WorkerClient& client);

}  // namespace kiv::sdk
