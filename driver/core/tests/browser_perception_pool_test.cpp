// The perception worker slots and pool: resets at session end, a call that
// holds the worker keeps it and is woken, retired slots of a keyed pool, and
// the exact-key look-up. Workers are real child processes in their own
// process groups.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "kiv/core/browser/perception_pool.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {
namespace {

namespace asio = boost::asio;

// A sleeping worker in a group of its own, with a grandchild in that group.
std::unique_ptr<PerceptionWorkerState> sleeping_worker() {
  auto child = spawn_contained_child({"/bin/sh", "-c", "sleep 60 & exec sleep 60"}, false, false, false);
  EXPECT_TRUE(child) << child.error();
  return std::make_unique<PerceptionWorkerState>(*child);
}

// Whether a process of the group runs; zombies do not count (they wait for
// a slow reaper).
bool group_running(pid_t pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Whether the whole group is gone within two seconds.
bool group_ends(pid_t pgid) {
  for (int i = 0; i < 100; ++i) {
    if (!group_running(pgid)) return true;
    ::usleep(20000);
  }
  return false;
}

TEST(PerceptionPool, SingleFormResetEndsAFreeWorkerAndKeepsAHeldOne) {
  auto pool = PerceptionWorkerPool::single();
  auto slot = pool->single_slot().slot;
  ASSERT_EQ(slot->generation(), 0u);
  pid_t pgid = 0;
  {
    auto hold = slot->try_lock_worker();
    ASSERT_TRUE(hold);
    hold.worker() = sleeping_worker();
    pgid = hold.worker()->child.pid;
  }
  reset_perception_workers(*pool);
  EXPECT_EQ(slot->generation(), 1u);
  EXPECT_TRUE(group_ends(pgid)) << "a free worker ends with the reset, grandchildren included";
  {
    auto hold = slot->try_lock_worker();
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold.worker(), nullptr);
  }

  // A call holds the lock: its worker stays, its waiter is woken and sees
  // the new generation.
  asio::io_context io;
  auto hold = slot->try_lock_worker();
  ASSERT_TRUE(hold);
  hold.worker() = sleeping_worker();
  pgid = hold.worker()->child.pid;
  EXPECT_FALSE(slot->try_lock_worker()) << "the lock has one holder";
  bool woken = false;
  std::uint64_t seen = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wait_for_slot_reset(slot, 1);
        woken = true;
        seen = slot->generation();
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woken);
  EXPECT_EQ(slot->notify().armed_count(), 1u);
  reset_perception_workers(*pool);
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(woken);
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(group_running(pgid)) << "the held worker belongs to its call";
  ASSERT_NE(hold.worker(), nullptr);
  reset_perception_workers(*pool);
  EXPECT_EQ(slot->generation(), 3u) << "two sweeps add two whatever the lock state";
  // The slot's last handle takes the worker with it.
  hold = PerceptionWorkerSlot::Hold();
  slot.reset();
  pool.reset();
  EXPECT_TRUE(group_ends(pgid));
}

TEST(PerceptionPool, QueuedLockPassesInOrderAndSkipsDroppedWaiters) {
  auto slot = PerceptionWorkerSlot::create();
  asio::io_context io;
  auto first = slot->try_lock_worker();
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto h = co_await slot->lock_worker();
          order.push_back(i);
        },
        asio::detached);
  }
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  first = PerceptionWorkerSlot::Hold();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_TRUE(slot->try_lock_worker()) << "free again once every waiter had it";
}

class Keys final : public PerceptionKeySource {
 public:
  std::string key = "a";
  int made = 0;
  bool give = true;
  std::string current_key() override { return key; }
  std::optional<PerceptionSlotHandles> make_slot() override {
    ++made;
    if (!give) return std::nullopt;
    return PerceptionSlotHandles{PerceptionWorkerSlot::create(), made % 2 ? std::make_shared<PerceptionExtension>() : nullptr};
  }
};

TEST(PerceptionPool, KeyedFormRetiresFormerSlotsAndLooksUpExactKeys) {
  auto keys = std::make_shared<Keys>();
  auto pool = PerceptionWorkerPool::keyed(keys);
  EXPECT_FALSE(current_perception_slot(*pool, "a")) << "no current entry yet";
  reset_perception_workers(*pool);  // nothing to reset

  auto a = resolve_perception_slot(*pool);
  EXPECT_EQ(keys->made, 1);
  EXPECT_NE(a.extension, nullptr);
  EXPECT_EQ(resolve_perception_slot(*pool).slot, a.slot) << "same key, same slot";
  EXPECT_EQ(keys->made, 1);

  struct Case {
    std::string key;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"a", true}, {"A", false}, {"", false}, {"ab", false}}) {
    auto got = current_perception_slot(*pool, c.key);
    EXPECT_EQ(got.has_value(), c.found) << "key '" << c.key << "'";
    if (got) {
      EXPECT_EQ(got->slot, a.slot);
    }
  }

  // A new key retires the old slot; its free worker ends at once.
  {
    auto hold = a.slot->try_lock_worker();
    hold.worker() = sleeping_worker();
  }
  pid_t old_group = 0;
  {
    auto hold = a.slot->try_lock_worker();
    old_group = hold.worker()->child.pid;
  }
  keys->key = "b";
  auto b = resolve_perception_slot(*pool);
  EXPECT_NE(b.slot, a.slot);
  EXPECT_EQ(b.extension, nullptr) << "an entry without an extension gives the slot alone";
  EXPECT_TRUE(group_ends(old_group));
  EXPECT_EQ(a.slot->generation(), 0u) << "retiring is no reset";
  EXPECT_EQ(pool->retired_count(), 1u);

  keys->key = "c";
  auto c = resolve_perception_slot(*pool);
  EXPECT_EQ(pool->retired_count(), 2u);
  // "b" has no user left: the sweep drops it and keeps "a" (still held here).
  b = PerceptionSlotHandles{};
  reset_perception_workers(*pool);
  EXPECT_EQ(pool->retired_count(), 1u);
  EXPECT_EQ(a.slot->generation(), 1u);
  EXPECT_EQ(c.slot->generation(), 1u);
  a = PerceptionSlotHandles{};
  reset_perception_workers(*pool);
  EXPECT_EQ(pool->retired_count(), 0u);
  EXPECT_EQ(c.slot->generation(), 2u);

  // A source that makes no slot gives a private one, stored nowhere.
  keys->key = "d";
  keys->give = false;
  auto d = resolve_perception_slot(*pool);
  ASSERT_NE(d.slot, nullptr);
  EXPECT_FALSE(current_perception_slot(*pool, "d"));
  EXPECT_TRUE(current_perception_slot(*pool, "c"));
}

TEST(PerceptionPool, EverySessionEndResetsTheDriversPool) {
  auto sessions = std::make_shared<SessionRegistry>();
  DriverCoreOptions options;
  options.sessions = sessions;
  auto core = build_driver_core(options);
  auto it = core->context->state.find("perception_pool");
  ASSERT_NE(it, core->context->state.end());
  auto pool = std::static_pointer_cast<PerceptionWorkerPool>(it->second);
  ASSERT_FALSE(pool->is_keyed());
  EXPECT_EQ(pool->single_slot().extension, nullptr);
  auto slot = pool->single_slot().slot;
  EXPECT_EQ(slot->generation(), 0u);
  sessions->close_driver_session("anyone", false, true, std::nullopt, {});
  EXPECT_EQ(slot->generation(), 1u);
}

}  // namespace
}  // namespace kiv::core
