// One DevTools connection: its reader task, its writer and the command send.
//
// A connection is always held through a shared handle; dropping the last one
// cancels the reader, fails every waiting command and closes the socket.
//
// Command send numbers each command, registers its reply slot before writing,
// writes under the one-permit writer and waits a bounded time for the reply
// (20 s; callers with a reason pick another). On a connection to a person's
// own browser profile (`registered_shared`) the method must be one of the
// reviewed set, and, because that set holds Runtime.evaluate, Page.navigate
// and DOM.setFileInputFiles, the parameters are checked too: target and
// session ids must belong to a tab the engine bound, Runtime methods carry
// only the engine's own function texts, and download and upload methods come
// only from their tools.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/contract/json.hpp"
#include "kiv/core/browser/cdp_messages.hpp"
#include "kiv/core/browser/cdp_transport.hpp"

namespace kiv::core {

struct WriterLock;

class CdpConnection {
 public:
  using Handle = std::shared_ptr<CdpConnection>;
  using OrError = std::variant<Handle, std::string>;

  static boost::asio::awaitable<OrError> connect_with_timeout(std::string url, std::chrono::nanoseconds timeout);
  // connect_with_timeout with 10 s.
  static boost::asio::awaitable<OrError> connect(std::string url);
  // A connection over a transport already open (the pipe of a launched
  // browser); starts the reader on `executor`.
  static Handle over_transport(const boost::asio::any_io_executor& executor, std::shared_ptr<CdpTransport> transport);

  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;
  ~CdpConnection();

  std::shared_ptr<CdpSharedState> shared;
  std::shared_ptr<CdpTransport> writer;
  std::unique_ptr<WriterLock> writer_lock;
  std::atomic<std::uint64_t> next_command_id{1};
  std::atomic<bool> registered_shared{false};

  // Tabs of a person's profile that the engine bound and may act on.
  void authorize_shared_target(const std::string& target_id);
  void revoke_shared_target(const std::string& target_id);
  bool shared_target_authorized(const std::string& target_id) const;

 private:
  CdpConnection() = default;
  mutable std::mutex authorized_mutex_;
  std::set<std::string, std::less<>> authorized_targets_;
};

// Who sends a command; download and upload methods on a personal profile are
// accepted only from the file-transfer tools.
enum class CdpCaller { engine, file_transfer };

// The outcome of one command: the reply's result value, or the error text.
struct CdpOutcome {
  std::shared_ptr<const nlohmann::json> value;
  std::string error;
  bool ok() const { return value != nullptr; }
  const nlohmann::json& result() const { return *value; }
};

inline constexpr std::chrono::seconds kCdpReplyTimeout{20};

boost::asio::awaitable<CdpOutcome> cdp_send_task(const CdpConnection::Handle& connection, std::string_view method,
                                                 const Json& params, std::optional<std::string_view> session_id,
                                                 std::chrono::nanoseconds timeout,
                                                 CdpCaller caller = CdpCaller::engine);
boost::asio::awaitable<CdpOutcome> send_cdp_command(const CdpConnection::Handle& connection, std::string_view method,
                                                    const Json& params,
                                                    std::optional<std::string_view> session_id = std::nullopt,
                                                    CdpCaller caller = CdpCaller::engine);

// The reviewed personal-profile command set, sorted in byte order.
extern const std::array<std::string_view, 32> EXISTING_PROFILE_CDP_METHODS;
bool existing_profile_method_allowed(std::string_view method);

// The policy of a personal-profile connection for one command: none when it
// may be sent, else the refusal text. `session_targets` answers which target
// a session belongs to.
std::optional<std::string> existing_profile_policy_check(const CdpConnection& connection, std::string_view method,
                                                         const Json& params,
                                                         std::optional<std::string_view> session_id,
                                                         CdpCaller caller);

// The engine's own page functions: the only texts Runtime methods may carry
// on a personal profile. Each is a constant registered once at start-up.
class EngineScript {
 public:
  explicit EngineScript(std::string_view text);
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};
bool is_engine_script(std::string_view text);

// 20s, 2s, 50ms, 1.5s.
std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace kiv::core
