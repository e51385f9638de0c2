#include "kiv/sdk/service_session.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "json_text.hpp"

namespace kiv::sdk {

Json service_session_options_json(const ServiceSessionOptions& o) {
  Json out = Json::object();
  out["public_session"] = o.public_session;
  out["mode"] = std::string(mode_name(o.mode));
  out["ttl_seconds"] = o.ttl_seconds;
  out["idle_ttl_seconds"] = o.idle_ttl_seconds;
  out["capability_manifest_path"] = o.capability_manifest_path ? Json(*o.capability_manifest_path) : Json(nullptr);
  out["bounded_manifest_path"] = o.bounded_manifest_path ? Json(*o.bounded_manifest_path) : Json(nullptr);
  return out;
}

// ---- DriverClient ----

std::shared_ptr<DriverClient> DriverClient::direct(NativeDriverHandle* handle) {
  std::shared_ptr<DriverClient> c(new DriverClient());
  std::get<Direct>(c->kind_).handle = handle;
  return c;
}

std::shared_ptr<DriverClient> DriverClient::direct(std::shared_ptr<DirectRuntime> runtime) {
  return direct(new_native_driver_handle(std::move(runtime)));
}

std::shared_ptr<DriverClient> DriverClient::daemon(std::string socket_path, std::string session_id,
                                                   std::optional<RequestClientKind> client_kind) {
  std::shared_ptr<DriverClient> c(new DriverClient());
  c->kind_.emplace<Daemon>(Daemon{std::move(socket_path), std::move(session_id), client_kind});
  return c;
}

std::shared_ptr<DriverClient> DriverClient::worker(std::shared_ptr<WorkerClient> channel) {
  std::shared_ptr<DriverClient> c(new DriverClient());
  c->kind_.emplace<Worker>(Worker{std::move(channel)});
  return c;
}

std::shared_ptr<DriverClient> DriverClient::remote(std::shared_ptr<RemoteCarrier> carrier) {
  std::shared_ptr<DriverClient> c(new DriverClient());
  c->kind_.emplace<Remote>(Remote{std::move(carrier)});
  return c;
}

NativeDriverHandle* DriverClient::native_handle() {
  auto* d = std::get_if<Direct>(&kind_);
  if (d == nullptr) return nullptr;
  std::lock_guard l(direct_mu_);
  return d->handle;
}

DriverClient::~DriverClient() {
  if (auto* d = std::get_if<Direct>(&kind_)) {
    std::lock_guard l(direct_mu_);
    free_driver_entry(&d->handle);
  } else if (auto* daemon = std::get_if<Daemon>(&kind_)) {
    DaemonRequest end;
    end.method = "session_end";
    end.session_id = daemon->session_id;
    end.observation_origin = ObservationOrigin::direct;
    end.client_kind = RequestClientKind::unknown;
    (void)daemon_request(daemon->socket_path, end);
  }
}

// ---- TrustedServiceConnection ----

TrustedServiceConnection::TrustedServiceConnection(std::string socket_path, core::DaemonConnection socket,
                                                   std::chrono::milliseconds request_limit)
    : socket_path_(std::move(socket_path)), limit_(request_limit), socket_(std::move(socket)) {}

TrustedServiceConnection::~TrustedServiceConnection() {
  std::lock_guard l(mu_);
  needs_resume_ = true;
  socket_.reset();
}

bool TrustedServiceConnection::needs_resume() {
  std::lock_guard l(mu_);
  return needs_resume_;
}

bool TrustedServiceConnection::has_credential() {
  std::lock_guard l(mu_);
  return !credential_.empty();
}

void store_resume_credential(TrustedServiceConnection& c, std::string credential) {
  std::lock_guard l(c.mu_);
  c.credential_ = std::move(credential);
}

void mark_needs_resume(TrustedServiceConnection& c) {
  std::lock_guard l(c.mu_);
  c.needs_resume_ = true;
}

Expected<core::DaemonConnection, SdkError> connect_trusted_service(const std::string& socket_path) {
  core::DaemonConnectOptions options;
  options.retry_interval = std::chrono::milliseconds(50);
  options.timeout = std::chrono::milliseconds(3000);
  options.fail_fast = true;
  auto conn = core::connect_daemon_socket(socket_path, options);
  if (!conn) return unexpected(SdkError::transport(socket_path, "connect trusted service session: " + conn.error().message()));
  if (auto peer = check_socket_peer_is_same_user(conn->fd()))
    return unexpected(SdkError::transport(socket_path, "connect trusted service session: " + *peer));
  return std::move(*conn);
}

namespace {

// The reply text, or the worded transport failure.
Expected<std::string, std::string> exchange(core::DaemonConnection& socket, const DaemonRequest& request,
                                            std::string_view label, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto reply = core::daemon_ipc_request(socket, write_daemon_request(request), deadline);
  if (reply) return std::move(*reply);
  const auto& e = reply.error();
  using K = core::DaemonIpcError::Kind;
  const std::string io = e.message.empty() ? e.error.message() : e.message;
  switch (e.kind) {
    case K::write_failed: return unexpected("write " + std::string(label) + ": " + io);
    case K::read_failed: return unexpected("read reply to " + std::string(label) + ": " + io);
    case K::reply_timed_out:
      return unexpected("timed out after " + std::to_string(limit.count() / 1000) + "s waiting for the reply to " +
                        std::string(label));
    case K::closed_without_reply: return unexpected("trusted service closed the connection during " + std::string(label));
  }
  return unexpected(io);
}

std::optional<std::string> nonempty_string_member(const std::optional<AnyJson>& result, const char* key) {
  if (!result || !result->get().is_object()) return std::nullopt;
  auto it = result->get().find(key);
  if (it == result->get().end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<SdkError> resume_trusted_session(TrustedServiceConnection& c) {
  if (c.credential_.empty()) return SdkError::shut_down();
  const std::string credential = c.credential_;
  for (int attempt = 0;; ++attempt) {
    auto socket = connect_trusted_service(c.socket_path_);
    if (!socket) return std::move(socket).error();
    c.socket_.reset();
    c.socket_ = std::move(*socket);
    DaemonRequest request;
    request.method = "trusted_session_resume";
    Json args = Json::object();
    args["resume_credential"] = credential;
    request.args = AnyJson(args);
    auto reply = exchange(*c.socket_, request, "trusted session resume", c.limit_);
    if (!reply) return SdkError::transport(c.socket_path_, reply.error());
    auto response = read_daemon_response(*reply);
    if (!response) return SdkError::invalid_response("parse trusted session resume response: " + response.error());
    if (response->ok) {
      auto rotated = nonempty_string_member(response->result, "resume_credential");
      if (!rotated) return SdkError::invalid_response("trusted session resume omitted rotated credential");
      c.credential_ = std::move(*rotated);
      c.needs_resume_ = false;
      return std::nullopt;
    }
    std::string message = response->error.value_or("trusted session resume failed");
    if (message.find("unavailable or already used") != std::string::npos && attempt < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    c.credential_.clear();
    return SdkError::transport(c.socket_path_, message);
  }
}

Expected<Json, SdkError> send_trusted_service_request(TrustedServiceConnection& c, DaemonRequest request) {
  std::lock_guard lock(c.mu_);
  if (c.needs_resume_ || !c.socket_) {
    if (auto err = resume_trusted_session(c)) return unexpected(std::move(*err));
  }
  const bool tool_call = request.method == "trusted_session_call";
  auto reply = exchange(*c.socket_, request, "trusted service request", c.limit_);
  if (!reply) {
    c.needs_resume_ = true;
    if (tool_call) return unexpected(SdkError::interrupted(ActionCompletion::Unknown, reply.error()));
    return unexpected(SdkError::transport(c.socket_path_, reply.error()));
  }
  auto response = read_daemon_response(*reply);
  if (!response) {
    c.needs_resume_ = true;
    std::string text = "parse trusted service response: " + response.error();
    if (tool_call) return unexpected(SdkError::interrupted(ActionCompletion::Unknown, std::move(text)));
    return unexpected(SdkError::invalid_response(std::move(text)));
  }
  if (response->ok) return response->result ? response->result->get() : Json(nullptr);
  std::string exit_code = response->exit_code ? std::to_string(*response->exit_code) : std::string();
  return unexpected(SdkError::tool_failure(request.name.value_or(request.method),
                                           response->error.value_or("trusted service request failed"),
                                           std::move(exit_code)));
}

void end_trusted_session(TrustedServiceConnection& c) {
  std::lock_guard lock(c.mu_);
  bool ready = true;
  if (c.needs_resume_ || !c.socket_) ready = !resume_trusted_session(c).has_value();
  if (ready && c.socket_) {
    DaemonRequest request;
    request.method = "trusted_session_end";
    (void)exchange(*c.socket_, request, "trusted service request", c.limit_);
  }
  c.needs_resume_ = true;
}

// ---- TrustedServiceSession ----

std::shared_ptr<TrustedServiceSession> TrustedServiceSession::make_remote(std::shared_ptr<RemoteSession> session) {
  std::shared_ptr<TrustedServiceSession> s(new TrustedServiceSession());
  s->kind_.emplace<Remote>(Remote{std::move(session)});
  return s;
}

void TrustedServiceSession::close() {
  if (auto* d = std::get_if<Direct>(&kind_)) {
    std::lock_guard l(direct_mu_);
    free_trusted_session_entry(&d->handle);
    closed_ = true;
    return;
  }
  if (closed_.exchange(true)) return;
  if (auto* w = std::get_if<Worker>(&kind_)) {
    std::thread([channel = w->channel, handle = w->handle] { close_worker_session(*channel, handle); }).detach();
  } else if (auto* daemon = std::get_if<Daemon>(&kind_)) {
    std::thread([connection = daemon->connection] { end_trusted_session(*connection); }).detach();
  } else if (auto* r = std::get_if<Remote>(&kind_)) {
    if (r->session) start_remote_close(std::move(r->session));
  }
}

TrustedServiceSession::~TrustedServiceSession() {
  if (auto* d = std::get_if<Direct>(&kind_)) {
    std::lock_guard l(direct_mu_);
    free_trusted_session_entry(&d->handle);
    return;
  }
  if (closed_.load()) return;
  if (auto* w = std::get_if<Worker>(&kind_)) {
    std::thread([channel = w->channel, handle = w->handle] { close_worker_session(*channel, handle); }).detach();
  } else if (auto* daemon = std::get_if<Daemon>(&kind_)) {
    if (daemon->connection) mark_needs_resume(*daemon->connection);
  } else if (auto* r = std::get_if<Remote>(&kind_)) {
    if (r->session) start_remote_close(std::move(r->session));
  }
}

Expected<std::shared_ptr<TrustedServiceSession>, SdkError> bind_session(DriverClient& client,
                                                                       ServiceSessionOptions options) {
  auto& kind = client.kind();
  if (std::holds_alternative<DriverClient::Remote>(kind))
    return unexpected(SdkError::configuration(
        "remote trusted sessions require create_remote_trusted_session so the authenticated carrier can bind a new "
        "logical channel"));
  if (std::holds_alternative<DriverClient::Direct>(kind)) {
    const std::string text = to_text(service_session_options_json(options));
    NativeDriverHandle* handle = client.native_handle();
    NativeSessionHandle* session = nullptr;
    AbiBuffer error{};
    AbiStatus status = create_trusted_session_entry(handle, reinterpret_cast<const std::uint8_t*>(text.data()),
                                                    text.size(), &session, &error);
    if (auto err = abi_status_error(status, error, "create trusted session")) return unexpected(std::move(*err));
    std::shared_ptr<TrustedServiceSession> s(new TrustedServiceSession());
    std::get<TrustedServiceSession::Direct>(s->kind_).handle = session;
    return s;
  }
  if (auto* w = std::get_if<DriverClient::Worker>(&kind)) {
    Json args = service_session_options_json(options);
    auto result = worker_request(*w->channel, "bind_session", std::nullopt, std::move(args), std::nullopt);
    if (!result) return unexpected(std::move(result).error());
    auto handle = result->is_object() ? result->find("session_handle") : result->end();
    if (!result->is_object() || handle == result->end() || !handle->is_string())
      return unexpected(SdkError::invalid_response("private worker bind response omitted session_handle"));
    std::shared_ptr<TrustedServiceSession> s(new TrustedServiceSession());
    s->kind_.emplace<TrustedServiceSession::Worker>(TrustedServiceSession::Worker{handle->get<std::string>(), w->channel});
    return s;
  }
  auto& daemon = std::get<DriverClient::Daemon>(kind);
  auto metadata = daemon_metadata(daemon.socket_path);
  if (!metadata)
    return unexpected(SdkError::transport(daemon.socket_path, "read service compatibility metadata: " + metadata.error()));
  if (auto incompatible = check_daemon_compatibility(*metadata)) return unexpected(std::move(*incompatible));
  auto socket = connect_trusted_service(daemon.socket_path);
  if (!socket) return unexpected(std::move(socket).error());
  auto connection = std::make_shared<TrustedServiceConnection>(daemon.socket_path, std::move(*socket));
  DaemonRequest begin;
  begin.method = "trusted_session_begin";
  begin.args = AnyJson(service_session_options_json(options));
  begin.client_kind = daemon.client_kind;
  auto result = send_trusted_service_request(*connection, std::move(begin));
  if (!result) return unexpected(std::move(result).error());
  std::optional<AnyJson> wrapped = AnyJson(*result);
  auto credential = nonempty_string_member(wrapped, "resume_credential");
  if (!credential) return unexpected(SdkError::invalid_response("trusted service bind omitted resume credential"));
  store_resume_credential(*connection, std::move(*credential));
  std::shared_ptr<TrustedServiceSession> s(new TrustedServiceSession());
  s->kind_.emplace<TrustedServiceSession::Daemon>(TrustedServiceSession::Daemon{std::move(connection)});
  return s;
}

Expected<Json, SdkError> daemon_session_call(TrustedServiceSession& session, const std::string& tool, Json args) {
  auto* d = std::get_if<TrustedServiceSession::Daemon>(&session.kind());
  if (d == nullptr || !d->connection) return unexpected(SdkError::shut_down());
  DaemonRequest request;
  request.method = "trusted_session_call";
  request.name = tool;
  request.args = AnyJson(args);
  return send_trusted_service_request(*d->connection, std::move(request));
}

Expected<Json, SdkError> list_native_tools(DriverClient& client) {
  NativeDriverHandle* handle = client.native_handle();
  AbiBuffer out{}, error{};
  AbiStatus status = list_tools_entry(handle, &out, &error);
  if (auto err = abi_status_error(status, error, "list native tools")) {
    abi_buffer_free(out);
    return unexpected(std::move(*err));
  }
  std::string text = take_abi_error_text(out);
  auto value = parse_json_text(text);
  if (!value) return unexpected(SdkError::invalid_response("invalid native tools JSON: " + value.error().text()));
  return std::move(*value);
}

}  // namespace kiv::sdk
