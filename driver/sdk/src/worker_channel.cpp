#include "kiv/sdk/worker_channel.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/sdk/abi.hpp"

namespace kiv::sdk {

namespace {

enum class WorkerCompletion { not_started, completed, unknown };
KIV_ENUM(WorkerCompletion, "not_started", "completed", "unknown")

struct ChannelResponse {
  std::uint32_t protocol_version = 0;
  std::uint64_t request_id = 0;
  std::string generation;
  bool ok = false;
  WorkerCompletion completion = WorkerCompletion::unknown;
  std::optional<AnyJson> result;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  KIV_RECORD(ChannelResponse);
};

struct LineRead {
  LineReader reader;
  std::size_t bytes = 0;
  std::string line;
  std::optional<std::string> error;
};

// One line: the bytes up to and including the first line feed, or up to
// the end of the stream.
LineRead read_one_line(LineReader reader) {
  LineRead out;
  for (;;) {
    auto nl = reader.buffer.find('\n');
    if (nl != std::string::npos) {
      out.line = reader.buffer.substr(0, nl + 1);
      reader.buffer.erase(0, nl + 1);
      break;
    }
    char chunk[65536];
    ssize_t n = ::read(reader.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::strerror(errno);
      break;
    }
    if (n == 0) {
      out.line = std::move(reader.buffer);
      reader.buffer.clear();
      break;
    }
    reader.buffer.append(chunk, static_cast<std::size_t>(n));
  }
  out.bytes = out.line.size();
  if (!out.error && utf8_error(out.line)) out.error = "stream did not contain valid UTF-8";
  out.reader = std::move(reader);
  return out;
}

}  // namespace

const contract::RecordDesc& ChannelResponse::describe() {
  static const contract::RecordDesc d = contract::RecordBuilder<ChannelResponse>("ChannelResponse")
                                            .req<&ChannelResponse::protocol_version>("protocol_version")
                                            .req<&ChannelResponse::request_id>("request_id")
                                            .req<&ChannelResponse::generation>("generation")
                                            .req<&ChannelResponse::ok>("ok")
                                            .req<&ChannelResponse::completion>("completion")
                                            .dflt<&ChannelResponse::result>("result")
                                            .dflt<&ChannelResponse::error>("error")
                                            .dflt<&ChannelResponse::error_code>("error_code")
                                            .build();
  return d;
}

WorkerClient::WorkerClient(core::ContainedChild child, std::string generation, std::uint64_t first_request_id,
                           std::chrono::milliseconds request_limit)
    : generation_(std::move(generation)), limit_(request_limit), next_request_id_(first_request_id) {
  stdin_fd_ = child.stdin_fd;
  child.stdin_fd = -1;
  reader_ = LineReader{child.stdout_fd, {}};
  child.stdout_fd = -1;
  child_ = std::move(child);
}

WorkerClient::~WorkerClient() {
  shutdown_locked();
  if (reader_ && reader_->fd >= 0) ::close(reader_->fd);
  core::release_contained_child(child_);
}

void WorkerClient::close() { client_closed_ = true; }

void WorkerClient::shutdown_locked() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  std::lock_guard child_lock(child_mu_);
  if (channel_closed_ && child_.reaped) return;
  bool check_exit = true;
  if (child_.pid > 0 && !child_.reaped) {
    if (child_.forced_stop) {
      auto exited = core::poll_child_exit(child_.pid, false);
      if (!exited) {
        child_.forced_stop = false;
      } else if (*exited) {
        child_.forced_stop = false;
        ::kill(child_.kill_target, SIGKILL);
      } else {
        ::kill(child_.kill_target, SIGKILL);
        check_exit = false;
      }
    }
    bool ended = false;
    if (check_exit) {
      auto done = core::try_reap_child(child_);
      ended = done && *done;
    }
    if (!ended) {
      ::kill(child_.pid, SIGKILL);
      (void)core::wait_contained_child(child_);
    }
  }
  channel_closed_ = true;
}

void shutdown_worker(WorkerClient& client) {
  std::lock_guard lock(client.mu_);
  client.shutdown_locked();
}

Expected<Json, SdkError> WorkerClient::request(std::string_view operation, std::optional<std::string> name,
                                               std::optional<Json> arguments,
                                               std::optional<std::string> session_handle) {
  if (client_closed_) return unexpected(SdkError::shut_down());
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_request_id_;
    if (next_request_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_request_id_;
  }
  Json record = Json::object();
  record["protocol_version"] = 1;
  record["request_id"] = id;
  record["generation"] = generation_;
  record["operation"] = std::string(operation);
  if (name) record["name"] = *name;
  if (arguments) record["arguments"] = std::move(*arguments);
  if (session_handle) record["session_handle"] = *session_handle;

  std::lock_guard lock(mu_);
  if (client_closed_ || channel_closed_) return unexpected(SdkError::shut_down());
  {
    std::lock_guard child_lock(child_mu_);
    if (child_.forced_stop) {
      auto exited = core::poll_child_exit(child_.pid, false);
      if (!exited) {
        child_.forced_stop = false;
      } else if (*exited) {
        child_.forced_stop = false;
        ::kill(child_.kill_target, SIGKILL);
      }
    }
    auto done = core::try_reap_child(child_);
    if (done && *done) {
      channel_closed_ = true;
      return unexpected(SdkError::interrupted(ActionCompletion::NotStarted,
                                              "private worker exited before the request was written"));
    }
  }
  std::string text;
  try {
    text = record.dump();
  } catch (const std::exception& e) {
    return unexpected(SdkError::invalid_response(std::string("serialize private worker request: ") + e.what()));
  }
  if (stdin_fd_ < 0) return unexpected(SdkError::shut_down());
  text.push_back('\n');
  auto written = core::write_all_no_sigpipe(stdin_fd_, text.data(), text.size());
  if (written.written != text.size()) {
    std::string why = written.error != 0 ? std::strerror(written.error) : "failed to write whole buffer";
    shutdown_locked();
    return unexpected(SdkError::interrupted(ActionCompletion::Unknown, "write private worker request: " + why));
  }
  if (!reader_) return unexpected(SdkError::private_worker("private worker response reader is unavailable"));
  LineReader reader = std::move(*reader_);
  reader_.reset();
  // The reader thread hands the reader back through this slot; after a
  // time-out nobody takes it, and the thread closes the descriptor itself.
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LineRead> result;
    bool abandoned = false;
  };
  auto handoff = std::make_shared<Handoff>();
  std::thread([handoff, reader = std::move(reader)]() mutable {
    LineRead r = read_one_line(std::move(reader));
    std::lock_guard l(handoff->mu);
    if (handoff->abandoned) {
      ::close(r.reader.fd);
      return;
    }
    handoff->result = std::move(r);
    handoff->cv.notify_all();
  }).detach();
  std::optional<LineRead> got;
  {
    std::unique_lock l(handoff->mu);
    handoff->cv.wait_for(l, limit_, [&] { return handoff->result.has_value(); });
    if (handoff->result) {
      got = std::move(handoff->result);
    } else {
      handoff->abandoned = true;
    }
  }
  if (!got) {
    shutdown_locked();
    return unexpected(SdkError::interrupted(ActionCompletion::Unknown, "private worker did not answer request " +
                                                                           std::to_string(id) + " within " +
                                                                           std::to_string(limit_.count()) + "ms"));
  }
  LineRead read = std::move(*got);
  reader_ = std::move(read.reader);
  if (read.error) {
    shutdown_locked();
    return unexpected(SdkError::interrupted(ActionCompletion::Unknown, "read private worker response: " + *read.error));
  }
  if (read.bytes == 0) {
    shutdown_locked();
    return unexpected(
        SdkError::interrupted(ActionCompletion::Unknown, "private worker channel closed before completion was reported"));
  }
  auto value = parse_record_text(read.line);
  Expected<ChannelResponse, std::string> response =
      value ? contract::read<ChannelResponse>(*value) : Expected<ChannelResponse, std::string>(unexpected(value.error()));
  if (!response) {
    shutdown_locked();
    return unexpected(SdkError::invalid_response("parse private worker response: " + response.error()));
  }
  if (response->protocol_version != 1 || response->request_id != id || response->generation != generation_) {
    shutdown_locked();
    return unexpected(SdkError::invalid_response("private worker response identity mismatch"));
  }
  if (response->completion == WorkerCompletion::unknown)
    return unexpected(
        SdkError::interrupted(ActionCompletion::Unknown, response->error.value_or("private worker completion is unknown")));
  if (!response->ok)
    return unexpected(SdkError::private_worker(response->error_code.value_or("worker_error") + ": " +
                                               response->error.value_or("request failed")));
  if (response->completion == WorkerCompletion::completed)
    return response->result ? response->result->get() : Json(nullptr);
  return unexpected(SdkError::invalid_response("private worker reported success without completed execution"));
}

Expected<Json, SdkError> worker_request(WorkerClient& client, std::string_view operation,
                                        std::optional<std::string> name, std::optional<Json> arguments,
                                        std::optional<std::string> session_handle) {
  return client.request(operation, std::move(name), std::move(arguments), std::move(session_handle));
}

void close_worker_session(WorkerClient& client, const std::string& session_handle) {
  (void)client.request("close_session", std::nullopt, std::nullopt, session_handle);
}

}  // namespace kiv::sdk
