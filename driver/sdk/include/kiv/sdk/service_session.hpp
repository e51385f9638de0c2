// Trusted service sessions: the host's logical sessions of the driver, bound
// with a public label, a permission mode, two time limits and optionally a
// capability manifest, over whichever kind of DriverClient reaches the
// driver: direct (in-process, through the native entries), daemon (a Unix
// socket, with a resume credential), private worker (pipes) or remote (a
// host carrier; such sessions are made by the remote side, never here).
//
// The resume credential of a daemon session is a bearer secret: it is only
// ever written into a resume request, never logged or shown.
//
// Locks: a TrustedServiceConnection's lock is held for a whole request
// (resume included), so requests of one session go one at a time. A direct
// session's lock is taken before the authorization registry's.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/daemon_ipc.hpp"
#include "kiv/sdk/daemon_client.hpp"
#include "kiv/sdk/native_entries.hpp"
#include "kiv/sdk/options.hpp"
#include "kiv/sdk/remote_client.hpp"
#include "kiv/sdk/sdk_error.hpp"
#include "kiv/sdk/worker_channel.hpp"

namespace kiv::sdk {

struct ServiceSessionOptions {
  std::string public_session;
  TrustedSessionMode mode = TrustedSessionMode::standard;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t idle_ttl_seconds = 0;
  std::optional<std::string> capability_manifest_path;
  std::optional<std::string> bounded_manifest_path;
};
// The six members in order, absent paths as null.
Json service_session_options_json(const ServiceSessionOptions& options);

// The host's handle of one driver, shared by reference.
class DriverClient {
 public:
  // The driver handle (null once released), guarded by the client's lock.
  struct Direct {
    NativeDriverHandle* handle;
  };
  struct Daemon {
    std::string socket_path;
    std::string session_id;
    std::optional<RequestClientKind> client_kind;
  };
  struct Worker {
    std::shared_ptr<WorkerClient> channel;
  };
  struct Remote {
    std::shared_ptr<RemoteCarrier> carrier;
  };

  static std::shared_ptr<DriverClient> direct(NativeDriverHandle* handle);
  // A direct client on a runtime (a new driver handle).
  static std::shared_ptr<DriverClient> direct(std::shared_ptr<DirectRuntime> runtime);
  static std::shared_ptr<DriverClient> daemon(std::string socket_path, std::string session_id,
                                              std::optional<RequestClientKind> client_kind);
  static std::shared_ptr<DriverClient> worker(std::shared_ptr<WorkerClient> channel);
  static std::shared_ptr<DriverClient> remote(std::shared_ptr<RemoteCarrier> carrier);

  // Direct: frees the driver handle; daemon: sends "session_end" for its
  // daemon session (the outcome ignored).
  ~DriverClient();

  std::variant<Direct, Daemon, Worker, Remote>& kind() { return kind_; }
  // Direct: the driver handle (null once released), read under the lock.
  NativeDriverHandle* native_handle();

 private:
  DriverClient() : kind_(Direct{nullptr}) {}
  std::mutex direct_mu_;
  std::variant<Direct, Daemon, Worker, Remote> kind_;
};

// The state of a daemon-kind session.
class TrustedServiceConnection {
 public:
  TrustedServiceConnection(std::string socket_path, core::DaemonConnection socket,
                           std::chrono::milliseconds request_limit = kDaemonRequestLimit);
  // Sets needs-resume and closes the socket.
  ~TrustedServiceConnection();

  const std::string& socket_path() const { return socket_path_; }
  bool needs_resume();
  // Whether a credential is held (never the credential itself).
  bool has_credential();

 private:
  friend Expected<Json, SdkError> send_trusted_service_request(TrustedServiceConnection& connection,
                                                               DaemonRequest request);
  friend std::optional<SdkError> resume_trusted_session(TrustedServiceConnection& connection);
  friend void end_trusted_session(TrustedServiceConnection& connection);
  friend void store_resume_credential(TrustedServiceConnection& connection, std::string credential);
  friend void mark_needs_resume(TrustedServiceConnection& connection);

  const std::string socket_path_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::optional<core::DaemonConnection> socket_;
  std::string credential_;
  bool needs_resume_ = false;
};

Expected<Json, SdkError> send_trusted_service_request(TrustedServiceConnection& connection, DaemonRequest request);
// The caller holds the connection's lock (send_trusted_service_request and
// end_trusted_session call it).
std::optional<SdkError> resume_trusted_session(TrustedServiceConnection& connection);
void end_trusted_session(TrustedServiceConnection& connection);
void store_resume_credential(TrustedServiceConnection& connection, std::string credential);
void mark_needs_resume(TrustedServiceConnection& connection);

// Connects a session's own socket (3 s, retrying only would-block attempts,
// the peer checked to be this user); "connect trusted service session: {}".
Expected<core::DaemonConnection, SdkError> connect_trusted_service(const std::string& socket_path);

class TrustedServiceSession {
 public:
  // The native session handle (null once freed), guarded by the session's
  // lock.
  struct Direct {
    NativeSessionHandle* handle;
  };
  struct Worker {
    std::string handle;
    std::shared_ptr<WorkerClient> channel;
  };
  struct Daemon {
    std::shared_ptr<TrustedServiceConnection> connection;
  };
  struct Remote {
    std::shared_ptr<RemoteSession> session;
  };

  static std::shared_ptr<TrustedServiceSession> make_remote(std::shared_ptr<RemoteSession> session);

  // Acts once: frees the direct handle, or asks the worker / daemon to end
  // the session on a background thread, or starts the remote close.
  void close();
  // A session released without a close is closed, except that a daemon
  // session sends no end request.
  ~TrustedServiceSession();

  std::variant<Direct, Worker, Daemon, Remote>& kind() { return kind_; }
  bool closed() const { return closed_.load(); }

 private:
  friend Expected<std::shared_ptr<TrustedServiceSession>, SdkError> bind_session(DriverClient& client,
                                                                                 ServiceSessionOptions options);
  TrustedServiceSession() : kind_(Direct{nullptr}) {}
  std::mutex direct_mu_;
  std::variant<Direct, Worker, Daemon, Remote> kind_;
  std::atomic<bool> closed_{false};
};

// Blocks while it waits on the daemon or the worker.
Expected<std::shared_ptr<TrustedServiceSession>, SdkError> bind_session(DriverClient& client,
                                                                       ServiceSessionOptions options);

// A tool call on a daemon-kind session ("trusted_session_call").
Expected<Json, SdkError> daemon_session_call(TrustedServiceSession& session, const std::string& tool, Json args);

// The tool list of a direct client.
Expected<Json, SdkError> list_native_tools(DriverClient& client);

}  // namespace kiv::sdk
