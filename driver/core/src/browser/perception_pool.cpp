#include "kiv/core/browser/perception_pool.hpp"

#include <signal.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::core {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One armed wait: a channel with room for the one wake it can get, so a
// notification never blocks on a waiter.
class WakeAllNotification::Wait {
 public:
  explicit Wait(const asio::any_io_executor& ex) : channel(ex, 1) {}
  WakeChannel channel;
};

std::shared_ptr<WakeAllNotification::Wait> WakeAllNotification::arm(const asio::any_io_executor& executor) {
  auto w = std::make_shared<Wait>(executor);
  std::lock_guard lock(mu_);
  std::erase_if(armed_, [](const auto& a) { return a.expired(); });
  armed_.push_back(w);
  return w;
}

asio::awaitable<void> WakeAllNotification::wait(std::shared_ptr<Wait> armed) {
  boost::system::error_code ec;
  co_await armed->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

void WakeAllNotification::notify_all() {
  std::vector<std::weak_ptr<Wait>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(armed_);
  }
  for (auto& weak : woken)
    if (auto w = weak.lock()) w->channel.try_send(boost::system::error_code{});
}

std::size_t WakeAllNotification::armed_count() {
  std::lock_guard lock(mu_);
  std::erase_if(armed_, [](const auto& a) { return a.expired(); });
  return armed_.size();
}

PerceptionWorkerState::~PerceptionWorkerState() {
  // The worker and everything it started go with the group.
  if (child.pid > 0 && !child.reaped) {
    if (child.kill_target < -1) ::kill(child.kill_target, SIGKILL);
    child.forced_stop = false;
    child.kill_and_reap_on_release = true;
  }
  release_contained_child(child);
}

// The lock's hand-off to one queued caller.
class PerceptionWorkerSlot::Handoff {
 public:
  explicit Handoff(const asio::any_io_executor& ex) : channel(ex, 1) {}
  WakeChannel channel;
};

PerceptionWorkerSlot::Hold& PerceptionWorkerSlot::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    if (slot_) slot_->unlock_worker();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

PerceptionWorkerSlot::Hold::~Hold() {
  if (slot_) slot_->unlock_worker();
}

PerceptionWorkerSlot::Hold PerceptionWorkerSlot::try_lock_worker() {
  std::lock_guard lock(lock_mu_);
  if (held_) return Hold();
  held_ = true;
  return Hold(shared_from_this());
}

asio::awaitable<PerceptionWorkerSlot::Hold> PerceptionWorkerSlot::lock_worker() {
  auto self = shared_from_this();
  std::shared_ptr<Handoff> handoff;
  {
    std::lock_guard lock(lock_mu_);
    if (!held_) {
      held_ = true;
      co_return Hold(self);
    }
    handoff = std::make_shared<Handoff>(co_await asio::this_coro::executor);
    lock_waiters_.push_back(handoff);
  }
  // The releasing holder passes the lock on without freeing it.
  boost::system::error_code ec;
  co_await handoff->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return Hold(self);
}

void PerceptionWorkerSlot::unlock_worker() {
  std::lock_guard lock(lock_mu_);
  // A queued caller that is gone (its task was dropped) is skipped.
  while (!lock_waiters_.empty()) {
    auto next = lock_waiters_.front().lock();
    lock_waiters_.pop_front();
    if (next && next->channel.try_send(boost::system::error_code{})) return;
  }
  held_ = false;
}

asio::awaitable<void> wait_for_slot_reset(std::shared_ptr<PerceptionWorkerSlot> slot, std::uint64_t recorded) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto armed = slot->notify().arm(ex);
    if (slot->generation() != recorded) co_return;
    co_await WakeAllNotification::wait(armed);
  }
}

void dispose_unlocked_worker(PerceptionWorkerSlot& slot) {
  auto hold = slot.try_lock_worker();
  // A call using the worker keeps it; it learns of the reset by the
  // generation.
  if (!hold) return;
  auto state = std::move(hold.worker());
  state.reset();
}

void reset_perception_slot(PerceptionWorkerSlot& slot) {
  // The increment comes first: a woken waiter always sees the new value.
  slot.generation_.fetch_add(1);
  slot.notify_.notify_all();
  dispose_unlocked_worker(slot);
}

bool reset_retired_slot(const std::weak_ptr<PerceptionWorkerSlot>& handle) {
  auto slot = handle.lock();
  if (!slot) return false;
  reset_perception_slot(*slot);
  return true;
}

std::shared_ptr<PerceptionWorkerPool> PerceptionWorkerPool::single(std::shared_ptr<PerceptionExtension> extension) {
  std::shared_ptr<PerceptionWorkerPool> pool(new PerceptionWorkerPool());
  pool->slot_ = PerceptionWorkerSlot::create();
  pool->extension_ = std::move(extension);
  return pool;
}

std::shared_ptr<PerceptionWorkerPool> PerceptionWorkerPool::keyed(std::shared_ptr<PerceptionKeySource> source) {
  std::shared_ptr<PerceptionWorkerPool> pool(new PerceptionWorkerPool());
  pool->key_source_ = std::move(source);
  return pool;
}

std::size_t PerceptionWorkerPool::retired_count() {
  std::lock_guard lock(slots_lock_);
  return retired_.size();
}

void reset_perception_workers(PerceptionWorkerPool& pool) {
  if (!pool.is_keyed()) {
    if (pool.slot_) reset_perception_slot(*pool.slot_);
    return;
  }
  std::lock_guard lock(pool.slots_lock_);
  if (pool.current_ && pool.current_->handles.slot) reset_perception_slot(*pool.current_->handles.slot);
  std::erase_if(pool.retired_, [](const auto& weak) { return !reset_retired_slot(weak); });
}

std::optional<PerceptionSlotHandles> current_perception_slot(PerceptionWorkerPool& pool, std::string_view key) {
  std::lock_guard lock(pool.slots_lock_);
  if (!pool.current_ || pool.current_->key != key) return std::nullopt;
  return pool.current_->handles;
}

PerceptionSlotHandles resolve_perception_slot(PerceptionWorkerPool& pool) {
  auto& source = *pool.key_source_;
  if (auto found = current_perception_slot(pool, source.current_key())) return *found;
  std::lock_guard create(pool.create_lock_);
  std::string key = source.current_key();
  if (auto found = current_perception_slot(pool, key)) return *found;
  auto made = source.make_slot();
  // Without a slot from the source the call gets a private one, kept by
  // nobody.
  if (!made) return PerceptionSlotHandles{PerceptionWorkerSlot::create(), nullptr};
  std::optional<PerceptionWorkerPool::Current> old;
  {
    std::lock_guard lock(pool.slots_lock_);
    old = std::move(pool.current_);
    pool.current_ = PerceptionWorkerPool::Current{key, *made};
    if (old && old->handles.slot) {
      dispose_unlocked_worker(*old->handles.slot);
      std::erase_if(pool.retired_, [](const auto& weak) { return weak.expired(); });
      pool.retired_.push_back(old->handles.slot);
    }
  }
  return *made;
}

}  // namespace kiv::core
