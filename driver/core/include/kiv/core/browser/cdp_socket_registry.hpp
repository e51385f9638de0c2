// The engine's DevTools connections, one per endpoint URL.
//
// A shared entry is the socket of a person's own browser: several grant
// attachments (holders, named by their attachment generation) use the one
// connection while it is open, younger than the maximum age and wanted by a
// live holder. An owned entry is the connection of a browser the driver
// launched. Because an owned connection may send any method, the owned path
// refuses every port that carries a shared socket anywhere in the process.
//
// Lock order: connect gate, entries, port book, the process-wide port table.
// The two plain mutexes are held for table updates only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/keyed_gates.hpp"
#include "kiv/core/clock.hpp"

namespace kiv::core {

// Whether the holders of a shared socket still want it (the grant store
// answers: an attachment idle past the store's limit does not).
class SharedSocketLiveness {
 public:
  virtual ~SharedSocketLiveness() = default;
  virtual bool holders_live(const std::set<std::uint64_t>& holders, std::chrono::steady_clock::time_point now) = 0;
};

struct CdpSocketEntry {
  CdpConnection::Handle connection;
  bool shared = false;
  // Shared entries only.
  std::set<std::uint64_t> holders;
  std::chrono::steady_clock::time_point registered_at{};
};

inline constexpr std::chrono::seconds kMaxSharedSocketAge{28800};

class CdpSocketRegistry;

// The registry's entry map while its asynchronous lock is held.
class LockedSocketEntries {
 public:
  LockedSocketEntries(HeldGate held, std::unordered_map<std::string, CdpSocketEntry>& map)
      : held_(std::move(held)), map_(&map) {}
  std::unordered_map<std::string, CdpSocketEntry>& map() { return *map_; }
  // Lets the lock go early; the map must not be used afterwards.
  void release() { held_ = HeldGate(); }

 private:
  HeldGate held_;
  std::unordered_map<std::string, CdpSocketEntry>* map_;
};

class CdpSocketRegistry {
 public:
  explicit CdpSocketRegistry(std::shared_ptr<SharedSocketLiveness> liveness = nullptr,
                             std::chrono::nanoseconds max_shared_age = kMaxSharedSocketAge,
                             std::shared_ptr<const Clock> clock = system_clocks());
  ~CdpSocketRegistry();
  CdpSocketRegistry(const CdpSocketRegistry&) = delete;
  CdpSocketRegistry& operator=(const CdpSocketRegistry&) = delete;

  boost::asio::awaitable<LockedSocketEntries> lock_entries();
  boost::asio::awaitable<HeldGate> lock_connect_gate();

  std::chrono::nanoseconds max_shared_age() const { return max_shared_age_; }
  const std::shared_ptr<SharedSocketLiveness>& liveness() const { return liveness_; }
  std::chrono::steady_clock::time_point now() const { return clock_->steady_now(); }

  // Port book (registry-local): counts a URL's port once; the first URL on a
  // port counts it process-wide too.
  void count_url_port(const std::string& url);
  void uncount_url_port(const std::string& url);
  // How many counted URLs use the port in this registry.
  std::uint64_t port_count(std::uint16_t port) const;

 private:
  std::shared_ptr<SharedSocketLiveness> liveness_;
  std::shared_ptr<AsyncGate> entries_gate_;
  std::shared_ptr<AsyncGate> connect_gate_;
  std::unordered_map<std::string, CdpSocketEntry> entries_;
  mutable std::mutex port_book_mutex_;
  std::set<std::string, std::less<>> counted_urls_;
  std::map<std::uint16_t, std::uint64_t> port_counts_;
  std::chrono::nanoseconds max_shared_age_;
  std::shared_ptr<const Clock> clock_;
};

// The port of a ws:// URL: "ws://host:port/..." or "ws://[v6]:port/...".
std::optional<std::uint16_t> ws_endpoint_port(std::string_view url);

// The process-wide count of registries that hold a shared socket on a port.
std::uint64_t shared_devtools_port_count(std::uint16_t port);
void uncount_shared_port(std::uint16_t port);

// Time elapsed since `then`; a `then` in the future counts as 0.
std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::time_point then);

// Called with the entries held.
CdpSocketEntry* live_shared(CdpSocketRegistry& registry, LockedSocketEntries& entries, const std::string& url,
                            std::chrono::steady_clock::time_point now);
void register_shared_socket(CdpSocketRegistry& registry, LockedSocketEntries& entries, const std::string& url,
                            CdpSocketEntry entry);
void evict_shared_socket(CdpSocketRegistry& registry, LockedSocketEntries& entries, const std::string& url);
std::optional<CdpSocketEntry> take_socket_entry(LockedSocketEntries& entries, const std::string& url);

// The shared connection of an endpoint for holder `add` (dropping
// `release` from the holders of a live entry), or the connect error.
boost::asio::awaitable<CdpConnection::OrError> connect_shared(CdpSocketRegistry& registry, std::string url,
                                                              std::uint64_t release, std::uint64_t add);
boost::asio::awaitable<void> release_shared_socket_holder(CdpSocketRegistry& registry, std::string url,
                                                         std::uint64_t holder);

// The owned connection of a driver-launched browser's endpoint, opened on
// first use and replaced once its socket closed; refused for endpoints a
// person's-browser attachment uses.
boost::asio::awaitable<CdpConnection::OrError> acquire_owned_connection(CdpSocketRegistry& registry, std::string url);

}  // namespace kiv::core
