#include "pointer/cursor_arrival.hpp"

#include <functional>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/core/pipeline/call_identity.hpp"

namespace kiv::platform::pointer {

namespace asio = boost::asio;

struct ArrivalSignal {
  enum class State { pending, arrived, dropped };
  std::mutex mu;
  State state = State::pending;
  bool withdrawn = false;
  std::function<void()> wake;  // set by the waiter while it waits

  void settle(State s) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      if (state != State::pending) return;
      state = s;
      w = wake;
    }
    if (w) w();
  }
  State read() {
    std::lock_guard lock(mu);
    return state;
  }
};

namespace {

struct ArrivalRegistry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<ArrivalSignal>, std::less<>> waiting;
};

ArrivalRegistry& arrivals() {
  static ArrivalRegistry r;
  return r;
}

struct OverlayFacts {
  std::mutex mu;
  std::optional<WaylandCursorOverlay> settled;
};

OverlayFacts& overlay_facts() {
  static OverlayFacts f;
  return f;
}

// The request's registration and the waiter's wake-up go when the step
// ends, however it ends (a dropped call included).
struct Withdraw {
  std::string key;
  std::shared_ptr<ArrivalSignal> signal;
  ~Withdraw() {
    {
      std::lock_guard lock(signal->mu);
      signal->wake = nullptr;
      signal->withdrawn = true;
    }
    auto& r = arrivals();
    std::lock_guard lock(r.mu);
    auto it = r.waiting.find(key);
    if (it != r.waiting.end() && it->second.lock() == signal) r.waiting.erase(it);
  }
};

}  // namespace

ArrivalSender& ArrivalSender::operator=(ArrivalSender&& other) noexcept {
  if (this != &other) {
    if (signal_) signal_->settle(ArrivalSignal::State::dropped);
    signal_ = std::move(other.signal_);
  }
  return *this;
}

ArrivalSender::~ArrivalSender() {
  if (signal_) signal_->settle(ArrivalSignal::State::dropped);
}

bool ArrivalSender::waiting() const {
  if (!signal_) return false;
  std::lock_guard lock(signal_->mu);
  return !signal_->withdrawn && signal_->state == ArrivalSignal::State::pending;
}

void ArrivalSender::arrive() {
  if (!signal_) return;
  signal_->settle(ArrivalSignal::State::arrived);
  signal_.reset();
}

bool CursorArrivalChannel::offer(CursorArrivalRequest request) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(request));
  }
  ready_.notify_one();
  return true;
}

std::optional<CursorArrivalRequest> CursorArrivalChannel::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); })) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  auto request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void CursorArrivalChannel::close() {
  std::deque<CursorArrivalRequest> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
}

bool settle_wayland_cursor_overlay(WaylandCursorOverlay overlay) {
  auto& f = overlay_facts();
  std::lock_guard lock(f.mu);
  if (f.settled) return false;
  f.settled = std::move(overlay);
  return true;
}

WaylandCursorOverlay wayland_cursor_overlay() {
  auto& f = overlay_facts();
  std::lock_guard lock(f.mu);
  if (!f.settled) f.settled = WaylandCursorOverlay{};  // nothing offered an overlay: settled as absent
  return *f.settled;
}

bool complete_cursor_arrival(const std::string& key) {
  std::shared_ptr<ArrivalSignal> signal;
  {
    auto& r = arrivals();
    std::lock_guard lock(r.mu);
    auto it = r.waiting.find(key);
    if (it == r.waiting.end()) return false;
    signal = it->second.lock();
    r.waiting.erase(it);
  }
  if (!signal) return false;
  signal->settle(ArrivalSignal::State::arrived);
  return true;
}

bool cursor_arrival_wait_applies(const WaylandCursorOverlay& overlay, bool native_wayland, const std::string& key) {
  return native_wayland && overlay.available && !key.empty() && !core::cursor_session_marked(key);
}

core::Task<std::optional<std::string>> cursor_arrival_step(WaylandCursorOverlay overlay, std::string key,
                                                           ScreenPoint point, std::chrono::milliseconds limit) {
  set_cursor_enabled(key, true);
  record_cursor_position(key, point.first, point.second);
  if (!overlay.switched_on) co_return std::nullopt;
  if (!overlay.arrival_renderer_running) co_return std::string("Wayland arrival renderer unavailable");
  if (!overlay.channel) co_return std::string("Wayland overlay unavailable");

  auto signal = std::make_shared<ArrivalSignal>();
  Withdraw withdraw{key, signal};
  {
    auto& r = arrivals();
    std::lock_guard lock(r.mu);
    r.waiting[key] = signal;  // a newer request of the cursor replaces an older one
  }
  // The overlay's answer wakes the waiter through a one-slot channel, so an
  // answer given before the wait begins is not lost.
  auto executor = co_await asio::this_coro::executor;
  using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto woken = std::make_shared<WakeChannel>(executor, 1);
  {
    std::lock_guard lock(signal->mu);
    signal->wake = [woken] { woken->try_send(boost::system::error_code{}); };
  }
  if (!overlay.channel->offer(CursorArrivalRequest{key, point, ArrivalSender(signal)}))
    co_return std::string("Wayland overlay rejected arrival request");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    switch (signal->read()) {
      case ArrivalSignal::State::arrived: co_return std::nullopt;
      case ArrivalSignal::State::dropped: co_return std::string("Wayland cursor arrival cancelled; click not sent");
      case ArrivalSignal::State::pending: break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::string("Wayland cursor arrival timed out; click not sent");
    asio::steady_timer timer(executor, deadline);
    auto timed_out = timer.async_wait(asio::use_awaitable);
    auto answered = woken->async_receive(asio::use_awaitable);
    co_await (std::move(timed_out) || std::move(answered));
  }
}

}  // namespace kiv::platform::pointer
