#include "kiv/core/browser/keyed_gates.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::core {

namespace asio = boost::asio;
using boost::system::error_code;

// One permit: holding the gate is having a message in a channel of one;
// waiting senders queue in order.
class AsyncGate {
 public:
  explicit AsyncGate(const asio::any_io_executor& ex) : permit(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> permit;
};

std::shared_ptr<AsyncGate> make_async_gate(const asio::any_io_executor& executor) {
  return std::make_shared<AsyncGate>(executor);
}

asio::awaitable<HeldGate> acquire_gate(std::shared_ptr<AsyncGate> gate) {
  co_await gate->permit.async_send(error_code{}, asio::use_awaitable);
  co_return HeldGate(std::move(gate));
}

HeldGate& HeldGate::operator=(HeldGate&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->permit.try_receive([](error_code) {});
    gate_ = std::move(other.gate_);
  }
  return *this;
}

HeldGate::~HeldGate() {
  if (gate_) gate_->permit.try_receive([](error_code) {});
}

}  // namespace kiv::core
