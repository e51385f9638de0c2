// The one translation unit that holds Beast's WebSocket client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kiv/core/browser/cdp_transport.hpp"

namespace kiv::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

std::variant<EndpointUrl, std::string> check_loopback_endpoint(std::string_view url) {
  if (url.size() < 5 || url.substr(0, 5) != "ws://") {
    return "endpoint URL must use the ws:// scheme: " + std::string(url);
  }
  std::string_view rest = url.substr(5);
  auto slash = rest.find('/');
  std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    host = close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return "endpoint host " + std::string(host) + " is not loopback: " + std::string(url);
  }
  EndpointUrl out;
  out.host = std::string(host);
  out.authority = std::string(authority);
  out.port = port.empty() ? "80" : std::string(port);
  out.path = std::string(path);
  return out;
}

namespace {

using Socket = websocket::stream<beast::tcp_stream>;

class WebSocketTransport final : public CdpTransport, public std::enable_shared_from_this<WebSocketTransport> {
 public:
  explicit WebSocketTransport(Socket socket) : ws_(std::move(socket)) {}

  asio::awaitable<TransportRead> read() override {
    auto self = shared_from_this();
    TransportRead out = co_await asio::co_spawn(ws_.get_executor(), self->do_read(), asio::use_awaitable);
    co_return out;
  }

  asio::awaitable<std::optional<std::string>> write(std::string text) override {
    auto self = shared_from_this();
    auto out = co_await asio::co_spawn(ws_.get_executor(), self->do_write(std::move(text)), asio::use_awaitable);
    co_return out;
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  asio::awaitable<TransportRead> do_read() {
    TransportRead out;
    std::string text;
    auto buffer = asio::dynamic_buffer(text, kCdpMaxMessageBytes);
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;  // closed, reset or over the limit: the stream ends
    if (!ws_.got_text()) {
      out.kind = TransportRead::Kind::ignored;
      co_return out;
    }
    out.kind = TransportRead::Kind::text;
    out.text = std::move(text);
    co_return out;
  }

  asio::awaitable<std::optional<std::string>> do_write(std::string text) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  Socket ws_;
};

asio::awaitable<TransportOrError> open_socket(EndpointUrl endpoint, std::string url,
                                              std::chrono::steady_clock::time_point deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::resolver resolver(strand);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, token);
  if (rec) co_return TransportOrError(rec.message());
  if (results.empty()) co_return TransportOrError(std::string("could not resolve to any address"));
  Socket ws(strand);
  beast::get_lowest_layer(ws).expires_at(deadline);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, token);
  if (cec) co_return TransportOrError(cec == beast::error::timeout ? "CDP connect to " + url + " timed out" : cec.message());
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // Only the standard upgrade headers: Beast's own User-Agent goes.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.read_message_max(kCdpMaxMessageBytes);
  auto [hec] = co_await ws.async_handshake(endpoint.authority, endpoint.path, token);
  if (hec) {
    if (hec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
      co_return TransportOrError("CDP connect to " + url + " timed out");
    }
    co_return TransportOrError(hec.message());
  }
  co_return TransportOrError(std::shared_ptr<CdpTransport>(std::make_shared<WebSocketTransport>(std::move(ws))));
}

}  // namespace

asio::awaitable<TransportOrError> connect_websocket_transport(std::string url, std::chrono::nanoseconds timeout) {
  auto checked = check_loopback_endpoint(url);
  if (auto* error = std::get_if<std::string>(&checked)) co_return TransportOrError(std::move(*error));
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max()
                                  : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto token = asio::as_tuple(asio::use_awaitable);
  EndpointUrl endpoint = std::get<EndpointUrl>(std::move(checked));
  auto opening = open_socket(endpoint, url, deadline);
  // The operators flatten the variant: transport, error text, or the timer.
  auto opened = co_await (std::move(opening) || timer.async_wait(token));
  if (opened.index() == 0) co_return TransportOrError(std::move(std::get<0>(opened)));
  if (opened.index() == 1) co_return TransportOrError(std::move(std::get<1>(opened)));
  co_return TransportOrError("CDP connect to " + url + " timed out");
}

}  // namespace kiv::core
