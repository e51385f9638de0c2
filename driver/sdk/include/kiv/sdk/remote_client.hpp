// The SDK's side of a remote driver behind a carrier that the host
// supplies: typed request and response envelopes (version 1), the version
// and cancellation checks, and the background runners for cancellations and
// remote session closes.
//
// A request abandoned after it was sent (the awaiting coroutine dropped, or
// a failure after sending) makes the carrier cancel it, exactly once, in the
// background.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

using core::Task;

inline constexpr std::uint32_t kRemoteEnvelopeVersion = 1;
inline constexpr std::uint64_t kRemoteRequestLimitMs = 120000;

struct CarrierDescription {
  std::uint32_t min_version = 1;
  std::uint32_t max_version = 1;
  bool supports_cancel = false;
};

struct RemoteRequest {
  std::uint32_t version = kRemoteEnvelopeVersion;
  std::string id;
  std::string name;
  std::optional<std::string> tool;
  std::optional<AnyJson> arguments;
  // Wall-clock milliseconds since the epoch plus 120000.
  unsigned __int128 deadline = 0;
};

struct RemoteResponse {
  std::uint32_t version = kRemoteEnvelopeVersion;
  std::string id;
  bool completed = false;
  bool ok = false;
  std::optional<AnyJson> result;
  std::optional<std::string> error;
  std::optional<std::string> exit_code;
};

// What the host implements. Operations may run concurrently.
class RemoteCarrier {
 public:
  virtual ~RemoteCarrier() = default;
  virtual Task<Expected<CarrierDescription, std::string>> describe() = 0;
  virtual Task<Expected<RemoteResponse, std::string>> send(RemoteRequest request) = 0;
  // The outcome is ignored.
  virtual Task<void> cancel(std::string request_id) = 0;
};

// A session object on the remote side; its close runs once, detached.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual Task<void> close() = 0;
};

// One request ("call" with a tool and arguments, or "list").
Task<Expected<Json, SdkError>> remote_request(std::shared_ptr<RemoteCarrier> carrier, std::string name,
                                              std::optional<std::string> tool, std::optional<Json> arguments);

// The deadline of a request sent now.
unsigned __int128 remote_deadline_now();

// Runs the session's close on a private single-threaded run-time and then
// releases the session (the body of a detached thread).
void run_remote_close(std::shared_ptr<RemoteSession> session);
// Starts run_remote_close on a detached thread.
void start_remote_close(std::shared_ptr<RemoteSession> session);

// The carrier's cancel for one request id, on a thread of its own with a
// private single-threaded run-time, or as a task on `executor`.
void run_remote_cancel_thread(std::shared_ptr<RemoteCarrier> carrier, std::string request_id);
void remote_cancel_task(boost::asio::any_io_executor executor, std::shared_ptr<RemoteCarrier> carrier,
                        std::string request_id);

}  // namespace kiv::sdk
