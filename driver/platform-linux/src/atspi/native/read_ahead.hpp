// Reads sent ahead of the walk that will consume them.
//
// A walk reads about eight properties of every element, one exchange each;
// made one after another that is one round trip per read. A ReadAhead sends
// the reads of the elements the walk will take next all at once, keeps the
// answers, and hands each one to the bounded exchange that asks for exactly
// that call (same object, interface, member and arguments) while the
// ReadAhead is in force on the thread. The walk itself stays unchanged: it
// makes the same calls in the same order and decides on the same answers;
// only the waiting overlaps.
#pragma once

#include <sdbus-c++/Message.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <vector>
#include <string>
#include <unordered_map>
#include <utility>

#include "atspi/native/connection.hpp"
#include "atspi/native/deadline.hpp"

namespace kiv::platform::atspi {

// The text that names one call: destination, path, interface, member and arguments.
std::string call_key(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& member, const std::string& arguments);

// Argument texts for call keys.
inline std::string key_argument(const std::string& s) { return "s:" + s; }
inline std::string key_argument(const char* s) { return std::string("s:") + s; }
inline std::string key_argument(std::int32_t v) { return "i:" + std::to_string(v); }
inline std::string key_argument(std::uint32_t v) { return "u:" + std::to_string(v); }

class ReadAhead {
 public:
  // `threshold`: children are read ahead only for containers of at most that many.
  ReadAhead(std::shared_ptr<dbus::Bus> bus, std::uint64_t threshold);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Sends the reads a walk makes of this element (once per element).
  void element(const AtspiObjectRef& ref);

  // The kept answer of the call with this key, waiting for it at most until
  // `deadline` (timed out then); none when no such call was sent ahead. Each
  // answer is handed out once.
  std::optional<dbus::Outcome<sdbus::MethodReply>> take(const std::string& key, Clock::time_point deadline);

  // Reads the application's own cache (Cache.GetItems) in one exchange; its
  // items answer the interface, name, state, child-count and description
  // reads of the elements it holds, which are then not sent one by one.
  void prefetch_cache(const std::string& app_bus_name);
  struct CachedItem {
    std::vector<std::string> interfaces;
    std::string name;
    std::uint64_t states = 0;
    std::int32_t child_count = 0;
    std::string description;
    std::uint32_t role = 0;
    // The children, when the cache holds all of them (each at its index) and
    // the element is of a kind whose children do not change on demand.
    std::optional<std::vector<AtspiObjectRef>> children;
  };
  // The cached item of this object, if the application's cache holds it.
  const CachedItem* item(const AtspiObjectRef& ref) const;

  // How many answers were handed out (for tests).
  std::uint64_t hits() const;

  // Role names by the cache's role number, learned from the live answers of
  // this walk: a cached element's role name is known once two live answers
  // for its number agreed and none disagreed (a toolkit's own custom roles
  // share one number under several names). Walker thread only.
  std::optional<std::string> known_role_name(const AtspiObjectRef& ref) const;
  void learn_role_name(const AtspiObjectRef& ref, const std::string& name);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::set<AtspiObjectRef> sent_;
  std::map<AtspiObjectRef, CachedItem> items_;
  struct LearnedRole {
    std::string name;
    int agreeing = 0;
    bool conflict = false;
  };
  std::map<std::uint32_t, LearnedRole> roles_;
};

// The children of a cached element in order, when the cache holds exactly
// `child_count` of them at indexes 0 to count - 1 (exposed for tests).
std::optional<std::vector<AtspiObjectRef>> complete_children(std::vector<std::pair<std::int32_t, AtspiObjectRef>> kids,
                                                             std::int32_t child_count);

// The read-ahead in force on this thread, if any.
ReadAhead* current_read_ahead();

// Puts a read-ahead in force on this thread for the scope's lifetime.
class ReadAheadScope {
 public:
  explicit ReadAheadScope(ReadAhead* r);
  ~ReadAheadScope();
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;

 private:
  ReadAhead* outer_;
};

}  // namespace kiv::platform::atspi
