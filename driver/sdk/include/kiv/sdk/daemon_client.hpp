// The SDK's side of a driver daemon: one request line and one reply line
// per connection over a Unix stream socket, the daemon's metadata request,
// and the check that the daemon speaks the SDK's contract versions.
//
// Every connection is checked to be served by the same user (SO_PEERCRED)
// before anything is written to it. The calls block the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/contract/record.hpp"
#include "kiv/core/pipeline/daemon_ipc.hpp"
#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

enum class ObservationOrigin { mcp_proxy, direct };
KIV_ENUM(ObservationOrigin, "mcp_proxy", "direct")

enum class RequestClientKind { cli, python_sdk, typescript_sdk, unknown };
KIV_ENUM(RequestClientKind, "cli", "python_sdk", "typescript_sdk", "unknown")

struct DaemonRequest {
  std::string method;
  std::optional<std::string> name = std::nullopt;
  std::optional<AnyJson> args = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<ObservationOrigin> observation_origin = std::nullopt;
  std::optional<RequestClientKind> client_kind = std::nullopt;
};
// One compact object; absent members are left out (never null).
std::string write_daemon_request(const DaemonRequest& request);

struct DaemonResponse {
  bool ok = false;
  std::optional<AnyJson> result;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;
  KIV_RECORD(DaemonResponse);
};
// A reply line: an object (or an array of the four values); other members
// skipped; a member given twice is "duplicate field `{}`".
Expected<DaemonResponse, std::string> read_daemon_response(std::string_view text);

struct DaemonMetadata {
  std::string driver_version;
  std::string contract_version;
  std::string tools_list_schema_version;
  std::string capability_version;
  std::string mcp_protocol_version;
  std::uint32_t pid = 0;
  bool embedded = false;
  std::optional<std::string> host_bundle_id;
  bool permissions_pending = false;
  KIV_RECORD(DaemonMetadata);
};

// The SDK's compatibility values.
inline constexpr std::string_view kSdkContractVersion = "0.9.0";
inline constexpr std::string_view kSdkToolsListSchemaVersion = "1";
inline constexpr std::string_view kSdkCapabilityVersion = "1";
inline constexpr std::string_view kSdkMcpProtocolVersion = "2025-06-18";

inline constexpr std::chrono::milliseconds kDaemonRequestLimit{150000};

// Nothing when the socket's peer runs as this process's effective user,
// else why not.
std::optional<std::string> check_socket_peer_is_same_user(int fd);

// Connects (3 s, retrying only would-block attempts every 50 ms) and checks
// the peer; "connect to {path}: {error}" on failure.
Expected<core::DaemonConnection, std::string> connect_daemon(std::string_view path);

// One request on a fresh connection; the whole call is bounded by `limit`
// (150 s) from its start.
Expected<DaemonResponse, std::string> daemon_request(std::string_view path, const DaemonRequest& request,
                                                     std::chrono::milliseconds limit = kDaemonRequestLimit);
Expected<DaemonMetadata, std::string> daemon_metadata(std::string_view path,
                                                      std::chrono::milliseconds limit = kDaemonRequestLimit);
// Nothing, or the invalid response "incompatible daemon: ..." naming the
// first mismatch.
std::optional<SdkError> check_daemon_compatibility(const DaemonMetadata& metadata);

// The default daemon socket: the driver's cache directory under HOME; with
// HOME unset, a private folder under XDG_RUNTIME_DIR (when that belongs to
// this user and is closed to others); otherwise none rather than a shared
// folder such as /tmp.
std::optional<std::string> default_daemon_socket_path();

}  // namespace kiv::sdk
