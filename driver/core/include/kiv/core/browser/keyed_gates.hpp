// Gates that make operations sharing a key run one at a time: one per
// (browser process, tab) for tab operations, one per (browser process,
// endpoint) for reconnects. A gate is made the first time its key is asked
// for and kept for the engine's life; the map's lock is never held while
// waiting, so different keys never wait for each other. Waiters are served
// in the order they came; dropping a waiting call withdraws it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/core/pipeline/process_fingerprint.hpp"

namespace kiv::core {

class AsyncGate;

// The owned hold of a gate; dropping it lets the next waiter in.
class HeldGate {
 public:
  HeldGate() = default;
  explicit HeldGate(std::shared_ptr<AsyncGate> gate) : gate_(std::move(gate)) {}
  HeldGate(HeldGate&&) noexcept = default;
  HeldGate& operator=(HeldGate&& other) noexcept;
  ~HeldGate();
  bool held() const { return gate_ != nullptr; }

 private:
  std::shared_ptr<AsyncGate> gate_;
};

std::shared_ptr<AsyncGate> make_async_gate(const boost::asio::any_io_executor& executor);
boost::asio::awaitable<HeldGate> acquire_gate(std::shared_ptr<AsyncGate> gate);

inline auto fingerprint_tuple(const ProcessFingerprint& fp) { return std::tie(fp.pid, fp.start_time, fp.executable); }

struct TabGateKey {
  ProcessFingerprint process_fingerprint;
  std::string cdp_target_id;
  bool operator<(const TabGateKey& o) const {
    return std::tuple_cat(fingerprint_tuple(process_fingerprint), std::tie(cdp_target_id)) <
           std::tuple_cat(fingerprint_tuple(o.process_fingerprint), std::tie(o.cdp_target_id));
  }
};

struct ReconnectGateKey {
  ProcessFingerprint process_fingerprint;
  std::string endpoint_url;
  bool operator<(const ReconnectGateKey& o) const {
    return std::tuple_cat(fingerprint_tuple(process_fingerprint), std::tie(endpoint_url)) <
           std::tuple_cat(fingerprint_tuple(o.process_fingerprint), std::tie(o.endpoint_url));
  }
};

template <class Key>
class KeyedGates {
 public:
  // Waits for the key's gate and returns the hold. Never fails.
  boost::asio::awaitable<HeldGate> lock_gate(Key key, boost::asio::any_io_executor executor) {
    std::shared_ptr<AsyncGate> gate;
    {
      std::lock_guard lock(mutex_);
      auto& slot = gates_[std::move(key)];
      if (!slot) slot = make_async_gate(executor);
      gate = slot;
    }
    auto held = co_await acquire_gate(std::move(gate));
    co_return held;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return gates_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<AsyncGate>> gates_;
};

}  // namespace kiv::core
