#include "kiv/testing/fake_devtools.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kiv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

struct Page {
  std::string content_type;
  std::string body;
};

class Peer final : public FakeDevtoolsPeer, public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  void send(std::string text) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->queue_.empty()) self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        return;
      }
      if (!self->queue_.empty()) {
        self->write_next();
      } else if (self->closing_) {
        self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
      }
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;
  bool closing_ = false;
};

}  // namespace

struct FakeDevtools::Impl : std::enable_shared_from_this<Impl> {
  Handler handler;
  Mode mode;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::vector<std::string>> handshakes;
  std::map<std::string, Page> pages;
  std::vector<std::shared_ptr<tcp::socket>> silent_sockets;

  asio::awaitable<void> serve_socket(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (websocket::is_upgrade(request)) {
        std::vector<std::string> lines;
        for (const auto& field : request) {
          lines.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
        }
        {
          std::lock_guard lock(mutex);
          handshakes.push_back(std::move(lines));
        }
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.read_message_max(std::size_t{256} << 20);
        auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        auto peer = std::make_shared<Peer>(std::move(ws));
        for (;;) {
          std::string text;
          auto dyn = asio::dynamic_buffer(text);
          auto [rec, rn] = co_await peer->ws().async_read(dyn, asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          {
            std::lock_guard lock(mutex);
            received.push_back(text);
          }
          if (handler) handler(*peer, text);
        }
      }
      http::response<http::string_body> response;
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      {
        std::lock_guard lock(mutex);
        auto it = pages.find(std::string(request.target()));
        if (it == pages.end()) {
          response.result(http::status::not_found);
          response.set(http::field::content_type, "text/plain");
          response.body() = "not found";
        } else {
          response.result(http::status::ok);
          response.set(http::field::content_type, it->second.content_type);
          response.body() = it->second.body;
        }
      }
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (wec || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode == Mode::silent) {
        silent_sockets.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      asio::co_spawn(io, serve_socket(std::move(socket)), asio::detached);
    }
  }
};

FakeDevtools::FakeDevtools(Handler handler, Mode mode) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->mode = mode;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeDevtools::~FakeDevtools() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeDevtools::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeDevtools::url() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/browser/fake";
}

std::vector<std::string> FakeDevtools::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::vector<std::string>> FakeDevtools::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

void FakeDevtools::serve(const std::string& path, const std::string& content_type, const std::string& body) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages[path] = Page{content_type, body};
}

}  // namespace kiv::testing
