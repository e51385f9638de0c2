// The perception worker's running state and the pool that holds it.
//
// A slot holds at most one running worker under an asynchronous lock that
// one call holds at a time (across awaits). A reset, run at every session
// end, advances the slot's generation, wakes every armed waiter and ends the
// worker unless a call is using it at that moment; that call learns of the
// reset through the generation. Nothing here ever waits for a slot's lock.
//
// The pool has two forms: one slot (what the driver builds), or a keyed
// table whose current slot follows a key source, with the former current
// slots kept weakly until their last user lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/core/service/contained_child.hpp"

namespace kiv::core {

// A wake-all notification: notify_all wakes every wait armed before it and
// none armed later.
class WakeAllNotification {
 public:
  class Wait;
  // Arms a wait; check the awaited condition after arming, then await it.
  std::shared_ptr<Wait> arm(const boost::asio::any_io_executor& executor);
  static boost::asio::awaitable<void> wait(std::shared_ptr<Wait> armed);
  void notify_all();
  std::size_t armed_count();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Wait>> armed_;
};

// The running worker: its process (in a group of its own), its pipes and
// read buffer. Disposing of it sends SIGKILL to the worker's group and
// reaps it.
struct PerceptionWorkerState {
  ContainedChild child;
  std::string read_buffer;
  PerceptionWorkerState() = default;
  explicit PerceptionWorkerState(ContainedChild c) : child(c) {}
  PerceptionWorkerState(const PerceptionWorkerState&) = delete;
  PerceptionWorkerState& operator=(const PerceptionWorkerState&) = delete;
  ~PerceptionWorkerState();
};

// The installed perception extension (nothing in this system installs one).
struct PerceptionExtension {
  std::string root;
};

class PerceptionWorkerSlot : public std::enable_shared_from_this<PerceptionWorkerSlot> {
 public:
  // The holder of the slot's worker lock; releases it when dropped.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<PerceptionWorkerSlot> slot) : slot_(std::move(slot)) {}
    Hold(Hold&& o) noexcept : slot_(std::move(o.slot_)) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold();
    explicit operator bool() const { return slot_ != nullptr; }
    std::unique_ptr<PerceptionWorkerState>& worker() { return slot_->worker_; }

   private:
    std::shared_ptr<PerceptionWorkerSlot> slot_;
  };

  static std::shared_ptr<PerceptionWorkerSlot> create() { return std::shared_ptr<PerceptionWorkerSlot>(new PerceptionWorkerSlot()); }

  // Takes the worker lock without waiting; an empty hold when it is held.
  Hold try_lock_worker();
  // Waits for the worker lock (callers using the worker).
  boost::asio::awaitable<Hold> lock_worker();

  std::uint64_t generation() const { return generation_.load(); }
  WakeAllNotification& notify() { return notify_; }

 private:
  friend void reset_perception_slot(PerceptionWorkerSlot& slot);
  friend void dispose_unlocked_worker(PerceptionWorkerSlot& slot);
  PerceptionWorkerSlot() = default;
  void unlock_worker();

  class Handoff;
  WakeAllNotification notify_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex lock_mu_;
  bool held_ = false;
  std::deque<std::weak_ptr<Handoff>> lock_waiters_;
  std::unique_ptr<PerceptionWorkerState> worker_;
};

// Completes once the slot's generation differs from `recorded`.
boost::asio::awaitable<void> wait_for_slot_reset(std::shared_ptr<PerceptionWorkerSlot> slot, std::uint64_t recorded);

void reset_perception_slot(PerceptionWorkerSlot& slot);
// Steps 3 and 4 of a reset alone: the worker ends when no call holds it.
void dispose_unlocked_worker(PerceptionWorkerSlot& slot);
// True when the slot was still alive (and has been reset).
bool reset_retired_slot(const std::weak_ptr<PerceptionWorkerSlot>& handle);

struct PerceptionSlotHandles {
  std::shared_ptr<PerceptionWorkerSlot> slot;
  std::shared_ptr<PerceptionExtension> extension;
};

class PerceptionKeySource {
 public:
  virtual ~PerceptionKeySource() = default;
  virtual std::string current_key() = 0;
  virtual std::optional<PerceptionSlotHandles> make_slot() = 0;
};

class PerceptionWorkerPool {
 public:
  static std::shared_ptr<PerceptionWorkerPool> single(std::shared_ptr<PerceptionExtension> extension = nullptr);
  static std::shared_ptr<PerceptionWorkerPool> keyed(std::shared_ptr<PerceptionKeySource> source);

  bool is_keyed() const { return key_source_ != nullptr; }
  // The single form's slot and extension.
  PerceptionSlotHandles single_slot() const { return {slot_, extension_}; }
  std::size_t retired_count();

 private:
  friend void reset_perception_workers(PerceptionWorkerPool& pool);
  friend std::optional<PerceptionSlotHandles> current_perception_slot(PerceptionWorkerPool& pool,
                                                                      std::string_view key);
  friend PerceptionSlotHandles resolve_perception_slot(PerceptionWorkerPool& pool);
  struct Current {
    std::string key;
    PerceptionSlotHandles handles;
  };
  PerceptionWorkerPool() = default;

  std::shared_ptr<PerceptionWorkerSlot> slot_;
  std::shared_ptr<PerceptionExtension> extension_;
  std::shared_ptr<PerceptionKeySource> key_source_;
  std::mutex create_lock_;
  std::mutex slots_lock_;
  std::vector<std::weak_ptr<PerceptionWorkerSlot>> retired_;
  std::optional<Current> current_;
};

// The session-end sweep: every live slot of the pool is reset.
void reset_perception_workers(PerceptionWorkerPool& pool);
// The keyed pool's current slot when its key is exactly `key`.
std::optional<PerceptionSlotHandles> current_perception_slot(PerceptionWorkerPool& pool, std::string_view key);
// The keyed pool's slot for the source's current key, made (and the former
// one retired) when the key changed. Blocking; run it on a blocking thread.
PerceptionSlotHandles resolve_perception_slot(PerceptionWorkerPool& pool);

}  // namespace kiv::core
