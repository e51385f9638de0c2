#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kiv/core/browser/cdp_transport.hpp"

namespace kiv::core {

namespace asio = boost::asio;

namespace {

class PipeTransport final : public CdpTransport, public std::enable_shared_from_this<PipeTransport> {
 public:
  PipeTransport(const asio::any_io_executor& ex, int read_fd, int write_fd)
      : strand_(asio::make_strand(ex)), in_(strand_, read_fd), out_(strand_, write_fd) {}

  asio::awaitable<TransportRead> read() override {
    auto self = shared_from_this();
    auto out = co_await asio::co_spawn(strand_, self->do_read(), asio::use_awaitable);
    co_return out;
  }

  asio::awaitable<std::optional<std::string>> write(std::string text) override {
    auto self = shared_from_this();
    auto out = co_await asio::co_spawn(strand_, self->do_write(std::move(text)), asio::use_awaitable);
    co_return out;
  }

  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->in_.close(ignored);
      self->out_.close(ignored);
    });
  }

 private:
  asio::awaitable<TransportRead> do_read() {
    TransportRead out;
    // A message above the limit fails the read and ends the stream.
    auto buffer = asio::dynamic_buffer(pending_, kCdpMaxMessageBytes + 1);
    auto [ec, n] = co_await asio::async_read_until(in_, buffer, '\0', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;
    out.kind = TransportRead::Kind::text;
    out.text.assign(pending_, 0, n - 1);
    pending_.erase(0, n);
    co_return out;
  }

  asio::awaitable<std::optional<std::string>> do_write(std::string text) {
    text.push_back('\0');
    auto [ec, n] = co_await asio::async_write(out_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  std::string pending_;
};

}  // namespace

std::shared_ptr<CdpTransport> make_pipe_transport(const asio::any_io_executor& executor, int read_fd, int write_fd) {
  return std::make_shared<PipeTransport>(executor, read_fd, write_fd);
}

}  // namespace kiv::core
