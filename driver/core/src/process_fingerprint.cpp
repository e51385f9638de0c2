#include "kiv/core/process_fingerprint.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/contract/record.hpp"

namespace kiv::core {

Json process_fingerprint_to_json(const ProcessFingerprint& fp) {
  Json j = Json::object();
  j["pid"] = fp.pid;
  j["start_time"] = fp.start_time;
  j["executable"] = fp.executable;
  return j;
}

Expected<ProcessFingerprint, std::string> read_authorization_target(const Json& value) {
  if (!value.is_object()) return unexpected(contract::invalid_type(value, "struct ProcessFingerprint"));
  ProcessFingerprint fp;
  bool pid = false, start = false, exe = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "pid") {
      if (pid) return unexpected(contract::duplicate_field("pid"));
      if (!v.is_number_integer()) return unexpected(contract::invalid_type(v, "i64"));
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return unexpected(contract::invalid_value(v, "i64"));
      fp.pid = v.get<std::int64_t>();
      pid = true;
    } else if (key == "start_time") {
      if (start) return unexpected(contract::duplicate_field("start_time"));
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return unexpected(v.is_number_integer() ? contract::invalid_value(v, "u64") : contract::invalid_type(v, "u64"));
      fp.start_time = v.get<std::uint64_t>();
      start = true;
    } else if (key == "executable") {
      if (exe) return unexpected(contract::duplicate_field("executable"));
      if (!v.is_string()) return unexpected(contract::invalid_type(v, "a string"));
      fp.executable = v.get<std::string>();
      exe = true;
    }
  }
  if (!pid) return unexpected(contract::missing_field("pid"));
  if (!start) return unexpected(contract::missing_field("start_time"));
  if (!exe) return unexpected(contract::missing_field("executable"));
  return fp;
}

bool LaunchedProcessStore::check_consent_grant(std::string_view key, const ProcessFingerprint& fp) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  auto& list = it->second;
  bool found = false;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ProcessFingerprint& r) {
                              if (r.pid != fp.pid) return false;
                              if (r == fp) {
                                found = true;
                                return false;
                              }
                              return true;  // the pid now names another process
                            }),
             list.end());
  return found;
}

void LaunchedProcessStore::record_consent_approval(std::string_view key, ProcessFingerprint fp) {
  std::lock_guard lock(mu_);
  auto& list = by_key_[std::string(key)];
  if (std::find(list.begin(), list.end(), fp) == list.end()) list.push_back(std::move(fp));
}

bool LaunchedProcessStore::has_consent_approval(std::string_view key, std::int64_t pid) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const ProcessFingerprint& r) { return r.pid == pid; });
}

}  // namespace kiv::core
