#include "walk/snapshot_cache.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace kiv::platform::walk {

namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint32_t>, core::SharedElementTable> tables;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

core::SharedElementTable snapshot_cache_lookup(std::uint32_t pid, std::uint64_t window_id) {
  std::lock_guard lock(cache().mutex);
  auto it = cache().tables.find({window_id, pid});
  return it == cache().tables.end() ? nullptr : it->second;
}

void snapshot_cache_store(std::uint32_t pid, std::uint64_t window_id, core::SharedElementTable table) {
  std::lock_guard lock(cache().mutex);
  if (table) cache().tables[{window_id, pid}] = std::move(table);
  else cache().tables.erase({window_id, pid});
}

}  // namespace kiv::platform::walk
