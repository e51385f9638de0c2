#include "kiv/core/browser/cdp_socket_registry.hpp"

#include <arpa/inet.h>

#include <boost/asio/system_executor.hpp>

namespace kiv::core {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

struct ProcessPortTable {
  std::mutex mutex;
  std::map<std::uint16_t, std::uint64_t> counts;
};

ProcessPortTable& process_ports() {
  static ProcessPortTable table;
  return table;
}

void count_shared_port(std::uint16_t port) {
  auto& t = process_ports();
  std::lock_guard lock(t.mutex);
  ++t.counts[port];
}

// The registry's locks are not tied to one io_context: the engine outlives
// any one caller's executor.
std::shared_ptr<AsyncGate> free_gate() { return make_async_gate(asio::any_io_executor(asio::system_executor())); }

bool closed(const CdpConnection::Handle& c) { return !c || c->shared->closed.load(); }

}  // namespace

std::chrono::nanoseconds elapsed_since(SteadyClock::time_point now, SteadyClock::time_point then) {
  if (then >= now) return std::chrono::nanoseconds(0);
  return now - then;
}

std::uint64_t shared_devtools_port_count(std::uint16_t port) {
  auto& t = process_ports();
  std::lock_guard lock(t.mutex);
  auto it = t.counts.find(port);
  return it == t.counts.end() ? 0 : it->second;
}

void uncount_shared_port(std::uint16_t port) {
  auto& t = process_ports();
  std::lock_guard lock(t.mutex);
  auto it = t.counts.find(port);
  if (it == t.counts.end()) return;
  if (--it->second == 0) t.counts.erase(it);
}

std::optional<std::uint16_t> ws_endpoint_port(std::string_view url) {
  if (url.size() <= 4 || !url.starts_with("ws://")) return std::nullopt;
  auto rest = url.substr(5);
  auto authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return std::nullopt;
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return std::nullopt;
    port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    port = authority.substr(colon + 1);
  }
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

CdpSocketRegistry::CdpSocketRegistry(std::shared_ptr<SharedSocketLiveness> liveness,
                                     std::chrono::nanoseconds max_shared_age, std::shared_ptr<const Clock> clock)
    : liveness_(std::move(liveness)),
      entries_gate_(free_gate()),
      connect_gate_(free_gate()),
      max_shared_age_(max_shared_age),
      clock_(std::move(clock)) {}

CdpSocketRegistry::~CdpSocketRegistry() {
  std::lock_guard lock(port_book_mutex_);
  for (const auto& [port, _] : port_counts_) uncount_shared_port(port);
}

asio::awaitable<LockedSocketEntries> CdpSocketRegistry::lock_entries() {
  auto held = co_await acquire_gate(entries_gate_);
  co_return LockedSocketEntries(std::move(held), entries_);
}

asio::awaitable<HeldGate> CdpSocketRegistry::lock_connect_gate() {
  auto held = co_await acquire_gate(connect_gate_);
  co_return held;
}

void CdpSocketRegistry::count_url_port(const std::string& url) {
  auto port = ws_endpoint_port(url);
  if (!port) return;
  std::lock_guard lock(port_book_mutex_);
  if (!counted_urls_.insert(url).second) return;
  if (port_counts_[*port]++ == 0) count_shared_port(*port);
}

void CdpSocketRegistry::uncount_url_port(const std::string& url) {
  auto port = ws_endpoint_port(url);
  if (!port) return;
  std::lock_guard lock(port_book_mutex_);
  auto it = counted_urls_.find(url);
  if (it == counted_urls_.end()) return;
  counted_urls_.erase(it);
  auto c = port_counts_.find(*port);
  if (c == port_counts_.end()) return;
  if (--c->second == 0) {
    port_counts_.erase(c);
    uncount_shared_port(*port);
  }
}

std::uint64_t CdpSocketRegistry::port_count(std::uint16_t port) const {
  std::lock_guard lock(port_book_mutex_);
  auto it = port_counts_.find(port);
  return it == port_counts_.end() ? 0 : it->second;
}

std::optional<CdpSocketEntry> take_socket_entry(LockedSocketEntries& entries, const std::string& url) {
  auto& map = entries.map();
  auto it = map.find(url);
  if (it == map.end()) return std::nullopt;
  CdpSocketEntry out = std::move(it->second);
  map.erase(it);
  return out;
}

void evict_shared_socket(CdpSocketRegistry& registry, LockedSocketEntries& entries, const std::string& url) {
  auto taken = take_socket_entry(entries, url);
  if (!taken) return;
  bool shared = taken->shared;
  taken.reset();
  if (shared) registry.uncount_url_port(url);
}

CdpSocketEntry* live_shared(CdpSocketRegistry& registry, LockedSocketEntries& entries, const std::string& url,
                            SteadyClock::time_point now) {
  auto& map = entries.map();
  auto it = map.find(url);
  if (it == map.end() || !it->second.shared) return nullptr;
  auto& e = it->second;
  bool dead = closed(e.connection) || elapsed_since(now, e.registered_at) > registry.max_shared_age() ||
              (registry.liveness() && !registry.liveness()->holders_live(e.holders, now));
  if (dead) {
    evict_shared_socket(registry, entries, url);
    return nullptr;
  }
  return &e;
}

void register_shared_socket(CdpSocketRegistry& registry, LockedSocketEntries& entries, const std::string& url,
                            CdpSocketEntry entry) {
  entry.shared = true;
  entries.map()[url] = std::move(entry);
  registry.count_url_port(url);
}

asio::awaitable<CdpConnection::OrError> connect_shared(CdpSocketRegistry& registry, std::string url,
                                                       std::uint64_t release, std::uint64_t add) {
  auto gate = co_await registry.lock_connect_gate();
  {
    auto entries = co_await registry.lock_entries();
    if (auto* e = live_shared(registry, entries, url, registry.now())) {
      e->holders.erase(release);
      e->holders.insert(add);
      co_return CdpConnection::OrError(e->connection);
    }
  }
  auto opened = co_await CdpConnection::connect(url);
  auto* handle = std::get_if<CdpConnection::Handle>(&opened);
  if (!handle) co_return opened;
  (*handle)->registered_shared.store(true);
  auto entries = co_await registry.lock_entries();
  CdpSocketEntry entry;
  entry.connection = *handle;
  entry.shared = true;
  entry.holders = {add};
  entry.registered_at = registry.now();
  register_shared_socket(registry, entries, url, std::move(entry));
  co_return opened;
}

asio::awaitable<void> release_shared_socket_holder(CdpSocketRegistry& registry, std::string url,
                                                  std::uint64_t holder) {
  auto entries = co_await registry.lock_entries();
  auto& map = entries.map();
  auto it = map.find(url);
  if (it == map.end() || !it->second.shared) co_return;
  if (it->second.holders.erase(holder) == 1 && it->second.holders.empty())
    evict_shared_socket(registry, entries, url);
}

asio::awaitable<CdpConnection::OrError> acquire_owned_connection(CdpSocketRegistry& registry, std::string url) {
  using Out = CdpConnection::OrError;
  if (auto port = ws_endpoint_port(url); port && shared_devtools_port_count(*port) > 0)
    co_return Out(std::string("this DevTools endpoint is owned by a first-class existing-profile attachment"));
  // Held across the connect, so two callers for one URL get one connection.
  auto entries = co_await registry.lock_entries();
  auto& map = entries.map();
  if (auto it = map.find(url); it != map.end()) {
    if (it->second.shared) co_return Out(std::string("this DevTools endpoint is owned by an attachment generation"));
    if (!closed(it->second.connection)) co_return Out(it->second.connection);
    map.erase(it);
  }
  auto opened = co_await CdpConnection::connect(url);
  auto* handle = std::get_if<CdpConnection::Handle>(&opened);
  if (!handle) co_return opened;
  CdpSocketEntry entry;
  entry.connection = *handle;
  map[url] = std::move(entry);
  co_return opened;
}

}  // namespace kiv::core
