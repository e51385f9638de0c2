// The identity of one process instance, as consent records and kill_app
// compare it, and the runtime's store of the processes it launched.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

struct ProcessFingerprint {
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::string executable;
  bool operator==(const ProcessFingerprint&) const = default;
};

// {"pid","start_time","executable"}
Json process_fingerprint_to_json(const ProcessFingerprint& fp);
// Reads `pid`, `start_time` and `executable` (each present once); other
// members are ignored.
Expected<ProcessFingerprint, std::string> read_authorization_target(const Json& value);

// The processes this runtime launched, per session key.
class LaunchedProcessStore {
 public:
  // Whether exactly that process is recorded for the key; a record of the
  // same pid that no longer matches is removed.
  bool check_consent_grant(std::string_view key, const ProcessFingerprint& fp);
  void record_consent_approval(std::string_view key, ProcessFingerprint fp);
  // Whether a process with that pid is recorded for the key.
  bool has_consent_approval(std::string_view key, std::int64_t pid);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<ProcessFingerprint>, std::less<>> by_key_;
};

}  // namespace kiv::core
