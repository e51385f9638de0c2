#include "kiv/sdk/daemon_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/core/pipeline/storage_paths.hpp"

namespace kiv::sdk {

const contract::RecordDesc& DaemonResponse::describe() {
  static const contract::RecordDesc d = contract::RecordBuilder<DaemonResponse>("DaemonResponse")
                                            .req<&DaemonResponse::ok>("ok")
                                            .dflt<&DaemonResponse::result>("result")
                                            .dflt<&DaemonResponse::error>("error")
                                            .dflt<&DaemonResponse::exit_code>("exit_code")
                                            .build();
  return d;
}

const contract::RecordDesc& DaemonMetadata::describe() {
  static const contract::RecordDesc d = contract::RecordBuilder<DaemonMetadata>("DaemonMetadata")
                                            .req<&DaemonMetadata::driver_version>("driver_version")
                                            .req<&DaemonMetadata::contract_version>("contract_version")
                                            .req<&DaemonMetadata::tools_list_schema_version>("tools_list_schema_version")
                                            .req<&DaemonMetadata::capability_version>("capability_version")
                                            .req<&DaemonMetadata::mcp_protocol_version>("mcp_protocol_version")
                                            .req<&DaemonMetadata::pid>("pid")
                                            .req<&DaemonMetadata::embedded>("embedded")
                                            .dflt<&DaemonMetadata::host_bundle_id>("host_bundle_id")
                                            .dflt<&DaemonMetadata::permissions_pending>("permissions_pending")
                                            .build();
  return d;
}

std::string write_daemon_request(const DaemonRequest& request) {
  std::string out;
  out.reserve(128);
  auto member = [&](const char* key, const std::string& json_value) {
    out += out.empty() ? "{" : ",";
    out += to_text(Json(key));
    out.push_back(':');
    out += json_value;
  };
  member("method", to_text(Json(request.method)));
  if (request.name) member("name", to_text(Json(*request.name)));
  if (request.args) member("args", to_text(request.args->get()));
  if (request.session_id) member("session_id", to_text(Json(*request.session_id)));
  if (request.observation_origin)
    member("observation_origin", to_text(Json(std::string(contract::word(*request.observation_origin)))));
  if (request.client_kind) member("client_kind", to_text(Json(std::string(contract::word(*request.client_kind)))));
  out.push_back('}');
  return out;
}

Expected<DaemonResponse, std::string> read_daemon_response(std::string_view text) {
  auto value = parse_record_text(text);
  if (!value) return unexpected(std::move(value).error());
  return contract::read<DaemonResponse>(*value);
}

std::optional<std::string> check_socket_peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::string("cannot read the socket peer's credentials");
  if (cred.uid != ::geteuid())
    return "the socket is served by user " + std::to_string(cred.uid) + ", not by this user";
  return std::nullopt;
}

Expected<core::DaemonConnection, std::string> connect_daemon(std::string_view path) {
  core::DaemonConnectOptions options;
  options.retry_interval = std::chrono::milliseconds(50);
  options.timeout = std::chrono::milliseconds(3000);
  options.fail_fast = true;
  auto conn = core::connect_daemon_socket(path, options);
  if (!conn) return unexpected("connect to " + std::string(path) + ": " + conn.error().message());
  if (auto peer = check_socket_peer_is_same_user(conn->fd()))
    return unexpected("connect to " + std::string(path) + ": " + *peer);
  return std::move(*conn);
}

Expected<DaemonResponse, std::string> daemon_request(std::string_view path, const DaemonRequest& request,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto conn = connect_daemon(path);
  if (!conn) return unexpected(std::move(conn).error());
  auto reply = core::daemon_ipc_request(*conn, write_daemon_request(request), deadline);
  if (!reply) {
    const auto& e = reply.error();
    using K = core::DaemonIpcError::Kind;
    switch (e.kind) {
      case K::reply_timed_out:
        return unexpected("timed out after " + std::to_string(limit.count() / 1000) +
                          "s waiting for daemon response (received " + std::to_string(e.received) +
                          " bytes so far); the daemon may still be running the request");
      case K::closed_without_reply: return unexpected(std::string("daemon closed connection without response"));
      case K::write_failed:
      case K::read_failed: return unexpected(e.message.empty() ? e.error.message() : e.message);
    }
  }
  return read_daemon_response(*reply);
}

Expected<DaemonMetadata, std::string> daemon_metadata(std::string_view path, std::chrono::milliseconds limit) {
  auto response = daemon_request(path, DaemonRequest{"metadata"}, limit);
  if (!response) return unexpected(std::move(response).error());
  if (!response->ok)
    return unexpected("daemon metadata request failed: " + response->error.value_or("unknown error"));
  if (!response->result) return unexpected(std::string("daemon metadata response omitted result"));
  return contract::read<DaemonMetadata>(response->result->get());
}

std::optional<SdkError> check_daemon_compatibility(const DaemonMetadata& m) {
  auto mismatch = [](const char* what, const std::string& theirs, std::string_view ours) {
    return SdkError::invalid_response("incompatible daemon: " + std::string(what) + " " + theirs +
                                      " does not match SDK " + std::string(ours));
  };
  if (m.contract_version != kSdkContractVersion)
    return mismatch("contract version", m.contract_version, kSdkContractVersion);
  if (m.tools_list_schema_version != kSdkToolsListSchemaVersion)
    return mismatch("tools-list schema version", m.tools_list_schema_version, kSdkToolsListSchemaVersion);
  if (m.capability_version != kSdkCapabilityVersion)
    return mismatch("capability version", m.capability_version, kSdkCapabilityVersion);
  if (m.mcp_protocol_version != kSdkMcpProtocolVersion)
    return mismatch("MCP protocol version", m.mcp_protocol_version, kSdkMcpProtocolVersion);
  return std::nullopt;
}

std::optional<std::string> default_daemon_socket_path() {
  if (std::getenv("HOME") != nullptr) return core::driver_paths("kiv-driver").socket_file;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  struct stat st{};
  if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return core::join_path(core::join_path(runtime, "kiv-driver"), "kiv-driver.sock");
}

}  // namespace kiv::sdk
