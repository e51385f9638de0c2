// The identity of one process instance, as consent records and kill_app
// compare it, and the runtime's store of the processes it launched.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

// One process instance as tools attest it; the start time and executable
// are absent when unknown. Without a start time a fingerprint does not
// survive pid reuse, so it never proves that a process is one recorded.
struct ProcessFingerprint {
  std::int64_t pid = 0;
  std::optional<std::uint64_t> start_time;
  std::optional<std::string> executable;
  bool operator==(const ProcessFingerprint&) const = default;
};

// {"pid", "start_time", "executable"}, an unknown value written as null.
Json process_fingerprint_to_json(const ProcessFingerprint& fp);
// An object ("pid" required, "start_time" and "executable" absent or null
// when unknown, each key at most once, other keys ignored) or an array of
// exactly the three values in that order.
Expected<ProcessFingerprint, std::string> read_process_fingerprint(const Json& value);

// The processes this runtime launched, per session key.
class LaunchedProcessStore {
 public:
  // Whether exactly that process is recorded for the key; a record of the
  // same pid whose start time differs (the pid was reused) is removed. A
  // fingerprint without a start time matches nothing and removes nothing.
  bool check_consent_grant(std::string_view key, const ProcessFingerprint& fp);
  void record_consent_approval(std::string_view key, ProcessFingerprint fp);
  // Whether a process with that pid is recorded for the key.
  bool has_consent_approval(std::string_view key, std::int64_t pid);
  // Forgets every process recorded for the key.
  void remove_key(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<ProcessFingerprint>, std::less<>> by_key_;
};

}  // namespace kiv::core
