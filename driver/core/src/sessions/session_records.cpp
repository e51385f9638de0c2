#include "kiv/core/sessions/session_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

bool owned_by(const std::optional<std::string>& owner, std::string_view label) { return owner && *owner == label; }

template <class Map>
void erase_owned(Map& map, std::string_view label) {
  for (auto it = map.begin(); it != map.end();) {
    if (owned_by(it->second.owner, label)) it = map.erase(it);
    else ++it;
  }
}

template <class Map>
std::size_t count_in(const Map& map, std::string_view label) {
  return static_cast<std::size_t>(
      std::count_if(map.begin(), map.end(), [&](const auto& kv) { return owned_by(kv.second.owner, label); }));
}

}  // namespace

void SessionRecordStore::put_first(std::string key, OwnedRecord record) {
  std::lock_guard lock(mu_);
  first_.insert_or_assign(std::move(key), std::move(record));
}

void SessionRecordStore::push_item(OwnedRecord item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

void SessionRecordStore::put_second(std::string key, OwnedRecord record) {
  std::lock_guard lock(mu_);
  second_.insert_or_assign(std::move(key), std::move(record));
}

void SessionRecordStore::put_entry(std::uint32_t id, OwnedRecordList entry) {
  std::lock_guard lock(mu_);
  if (entries_.insert_or_assign(id, std::move(entry)).second) entry_order_.push_back(id);
}

void SessionRecordStore::remove_owned_by(std::string_view label) {
  std::lock_guard lock(mu_);
  erase_owned(first_, label);
  std::erase_if(items_, [&](const OwnedRecord& r) { return owned_by(r.owner, label); });
  erase_owned(second_, label);
  erase_owned(entries_, label);
  std::erase_if(entry_order_, [&](std::uint32_t id) { return !entries_.contains(id); });
}

std::size_t SessionRecordStore::count_owned_by(std::string_view label) {
  std::lock_guard lock(mu_);
  std::size_t n = count_in(first_, label) + count_in(second_, label) + count_in(entries_, label);
  n += static_cast<std::size_t>(
      std::count_if(items_.begin(), items_.end(), [&](const OwnedRecord& r) { return owned_by(r.owner, label); }));
  n += static_cast<std::size_t>(std::count_if(entry_order_.begin(), entry_order_.end(), [&](std::uint32_t id) {
    auto it = entries_.find(id);
    return it != entries_.end() && owned_by(it->second.owner, label);
  }));
  return n;
}

std::size_t SessionRecordStore::size() {
  std::lock_guard lock(mu_);
  return first_.size() + items_.size() + second_.size() + entries_.size() + entry_order_.size();
}

}  // namespace kiv::core
