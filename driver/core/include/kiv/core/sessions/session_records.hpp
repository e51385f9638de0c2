// The session-scoped record store of the tool context: what tools keep for
// a session between calls (pending records and queued items, each led by
// the label of the session that owns it), so that a session's teardown can
// drop exactly its own entries.
//
// Five collections behind one lock: two maps of records and one queue of
// items, each with an optional owner label; a map from a 32-bit identifier
// to an entry (owner label and a list of records); and a queue of those
// identifiers that orders the map. An entry without an owner belongs to no
// session and survives every teardown.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"

namespace kiv::core {

struct OwnedRecord {
  std::optional<std::string> owner;
  AnyJson value;
};

struct OwnedRecordList {
  std::optional<std::string> owner;
  std::vector<AnyJson> records;
};

class SessionRecordStore {
 public:
  void put_first(std::string key, OwnedRecord record);
  void push_item(OwnedRecord item);
  void put_second(std::string key, OwnedRecord record);
  // Adds an entry under `id` and queues the id (once).
  void put_entry(std::uint32_t id, OwnedRecordList entry);

  // Removes every record, item and entry whose owner is `label`, and every
  // queued identifier whose entry is gone; the order of what stays is kept.
  void remove_owned_by(std::string_view label);

  // How many records, items, entries and queued ids are owned by `label`
  // (a queued id counts with its entry).
  std::size_t count_owned_by(std::string_view label);
  std::size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, OwnedRecord, std::less<>> first_;
  std::deque<OwnedRecord> items_;
  std::map<std::string, OwnedRecord, std::less<>> second_;
  std::map<std::uint32_t, OwnedRecordList> entries_;
  std::deque<std::uint32_t> entry_order_;
};

}  // namespace kiv::core
