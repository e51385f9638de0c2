// The carriers of DevTools messages under a connection.
//
//   WebSocket  endpoints the driver did not start: loopback ws:// URLs only,
//              the plain opening handshake without an Origin header
//              (Chromium refuses a handshake that carries one).
//   pipe       browsers the driver launches itself with
//              --remote-debugging-pipe: the browser reads commands from its
//              descriptor 3 and writes replies to its descriptor 4, each
//              message ended by a NUL byte. No port is opened, so no other
//              local process can reach the browser.
//
// One reader and one writer may use a transport at the same time (the reader
// task and the connection's one-permit writer); `close` may be called from
// any thread and ends a pending read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kiv::core {

// Replies reach 16 MB for the accessibility tree of a large page and
// screenshots 32 MiB of base64; a message above the limit ends the
// connection and fails every waiting command, so the limit sits well above.
inline constexpr std::size_t kCdpMaxMessageBytes = std::size_t{128} << 20;

struct TransportRead {
  enum class Kind { text, ignored, end };
  Kind kind = Kind::end;
  std::string text;
};

class CdpTransport {
 public:
  virtual ~CdpTransport() = default;
  // The next message; `end` once the peer closed, failed or `close` ran.
  virtual boost::asio::awaitable<TransportRead> read() = 0;
  // Sends one whole message; the error text on failure.
  virtual boost::asio::awaitable<std::optional<std::string>> write(std::string text) = 0;
  virtual void close() = 0;
};

// The parts of a ws:// endpoint URL that the loopback check reads.
struct EndpointUrl {
  std::string host;       // without brackets or port
  std::string authority;  // the text after ws:// up to the first '/'
  std::string port;       // "80" when none is written
  std::string path;       // "/" when none is written
};

// The endpoint check done before any network activity: ws:// only, the host
// exactly 127.0.0.1, localhost or ::1. The error is the caller's sentence.
std::variant<EndpointUrl, std::string> check_loopback_endpoint(std::string_view url);

using TransportOrError = std::variant<std::shared_ptr<CdpTransport>, std::string>;

// Opens a WebSocket to a loopback endpoint within one time-out covering
// resolution, connect and handshake.
boost::asio::awaitable<TransportOrError> connect_websocket_transport(std::string url,
                                                                     std::chrono::nanoseconds timeout);

// A transport over the two pipe ends of a launched browser (the driver's
// ends: it reads what the browser writes to its descriptor 4 and writes what
// the browser reads on its descriptor 3). Takes ownership of both.
std::shared_ptr<CdpTransport> make_pipe_transport(const boost::asio::any_io_executor& executor, int read_fd,
                                                  int write_fd);

}  // namespace kiv::core
