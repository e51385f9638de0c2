#include "kiv/sdk/remote_client.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/random_id.hpp"

namespace kiv::sdk {

namespace asio = boost::asio;

namespace {

Task<void> cancel_quietly(std::shared_ptr<RemoteCarrier> carrier, std::string id) {
  try {
    auto op = carrier->cancel(std::move(id));
    co_await std::move(op);
  } catch (...) {
  }
}

// Armed from sending until the response is taken; released while armed, it
// has the carrier cancel the request in the background.
class RemoteCancelGuard {
 public:
  RemoteCancelGuard(std::string id, std::shared_ptr<RemoteCarrier> carrier, asio::any_io_executor executor)
      : id_(std::move(id)), carrier_(std::move(carrier)), executor_(std::move(executor)) {}
  RemoteCancelGuard(const RemoteCancelGuard&) = delete;
  RemoteCancelGuard& operator=(const RemoteCancelGuard&) = delete;
  ~RemoteCancelGuard() {
    if (!id_) return;
    std::string id = std::move(*id_);
    id_.reset();
    try {
      // On the run-time of the releasing thread when it is running one;
      // otherwise (no run-time, or one being torn down) on a thread of its
      // own.
      const auto* io = executor_ ? executor_.target<asio::io_context::executor_type>() : nullptr;
      if (io != nullptr && io->running_in_this_thread()) {
        remote_cancel_task(executor_, carrier_, std::move(id));
      } else {
        run_remote_cancel_thread(carrier_, std::move(id));
      }
    } catch (...) {
    }
  }
  void disarm() { id_.reset(); }

 private:
  std::optional<std::string> id_;
  std::shared_ptr<RemoteCarrier> carrier_;
  asio::any_io_executor executor_;
};

}  // namespace

unsigned __int128 remote_deadline_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  unsigned __int128 now = ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
  return now + kRemoteRequestLimitMs;
}

Task<Expected<Json, SdkError>> remote_request(std::shared_ptr<RemoteCarrier> carrier, std::string name,
                                              std::optional<std::string> tool, std::optional<Json> arguments) {
  auto described = co_await carrier->describe();
  if (!described) co_return unexpected(SdkError::remote(described.error()));
  const CarrierDescription d = *described;
  if (kRemoteEnvelopeVersion < d.min_version || kRemoteEnvelopeVersion > d.max_version)
    co_return unexpected(SdkError::invalid_response("remote Driver envelope version 1 is outside carrier range " +
                                                    std::to_string(d.min_version) + "..=" +
                                                    std::to_string(d.max_version)));
  if (!d.supports_cancel)
    co_return unexpected(SdkError::invalid_response("remote Driver carrier does not support request cancellation"));
  RemoteRequest request;
  request.id = core::random_uuid_text();
  request.name = name;
  request.tool = tool;
  if (arguments) request.arguments = AnyJson(*arguments);
  request.deadline = remote_deadline_now();
  const std::string id = request.id;
  RemoteCancelGuard guard(id, carrier, co_await asio::this_coro::executor);
  auto send_op = carrier->send(std::move(request));
  auto sent = co_await std::move(send_op);
  if (!sent) {
    if (name == "call") co_return unexpected(SdkError::interrupted(ActionCompletion::Unknown, sent.error()));
    co_return unexpected(SdkError::remote(sent.error()));
  }
  RemoteResponse response = std::move(*sent);
  if (response.version != kRemoteEnvelopeVersion || response.id != id)
    co_return unexpected(SdkError::invalid_response("remote Driver response identity mismatch"));
  guard.disarm();
  if (response.completed && response.ok) co_return response.result ? response.result->get() : Json(nullptr);
  if (response.completed)
    co_return unexpected(SdkError::tool_failure(tool.value_or(name), response.error.value_or("remote Driver request failed"),
                                                response.exit_code.value_or("")));
  co_return unexpected(SdkError::interrupted(ActionCompletion::Unknown,
                                             response.error.value_or("remote completion is unknown")));
}

void run_remote_close(std::shared_ptr<RemoteSession> session) {
  asio::io_context io;
  auto close_op = [](std::shared_ptr<RemoteSession> s) -> Task<void> {
    try {
      co_await s->close();
    } catch (...) {
    }
  };
  asio::co_spawn(io, close_op(session), asio::detached);
  io.run();
  session.reset();
}

void start_remote_close(std::shared_ptr<RemoteSession> session) {
  std::thread([s = std::move(session)]() mutable { run_remote_close(std::move(s)); }).detach();
}

void run_remote_cancel_thread(std::shared_ptr<RemoteCarrier> carrier, std::string request_id) {
  std::thread([carrier = std::move(carrier), id = std::move(request_id)]() mutable {
    asio::io_context io;
    asio::co_spawn(io, cancel_quietly(std::move(carrier), std::move(id)), asio::detached);
    io.run();
  }).detach();
}

void remote_cancel_task(asio::any_io_executor executor, std::shared_ptr<RemoteCarrier> carrier,
                        std::string request_id) {
  asio::co_spawn(executor, cancel_quietly(std::move(carrier), std::move(request_id)), asio::detached);
}

}  // namespace kiv::sdk
