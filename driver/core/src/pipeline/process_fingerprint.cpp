#include "kiv/core/pipeline/process_fingerprint.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/contract/record.hpp"

namespace kiv::core {

namespace {

// One value of a fingerprint, read by its rules.
std::optional<std::string> read_pid(const Json& v, std::int64_t& out) {
  if (!v.is_number_integer()) return contract::invalid_type(v, "i64");
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return contract::invalid_value(v, "i64");
  out = v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> read_start_time(const Json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer()) return contract::invalid_type(v, "u64");
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return contract::invalid_value(v, "u64");
  out = v.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> read_executable(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return contract::invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

}  // namespace

Json process_fingerprint_to_json(const ProcessFingerprint& fp) {
  Json j = Json::object();
  j["pid"] = fp.pid;
  j["start_time"] = fp.start_time ? Json(*fp.start_time) : Json(nullptr);
  j["executable"] = fp.executable ? Json(*fp.executable) : Json(nullptr);
  return j;
}

Expected<ProcessFingerprint, std::string> read_process_fingerprint(const Json& value) {
  ProcessFingerprint fp;
  if (value.is_array()) {
    if (value.size() != 3)
      return unexpected("invalid length " + std::to_string(value.size()) +
                        ", expected struct ProcessFingerprint with 3 elements");
    if (auto e = read_pid(value[0], fp.pid)) return unexpected(*e);
    if (auto e = read_start_time(value[1], fp.start_time)) return unexpected(*e);
    if (auto e = read_executable(value[2], fp.executable)) return unexpected(*e);
    return fp;
  }
  if (!value.is_object()) return unexpected(contract::invalid_type(value, "struct ProcessFingerprint"));
  bool pid = false, start = false, exe = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "pid") {
      if (pid) return unexpected(contract::duplicate_field("pid"));
      pid = true;
      if (auto e = read_pid(v, fp.pid)) return unexpected(*e);
    } else if (key == "start_time") {
      if (start) return unexpected(contract::duplicate_field("start_time"));
      start = true;
      if (auto e = read_start_time(v, fp.start_time)) return unexpected(*e);
    } else if (key == "executable") {
      if (exe) return unexpected(contract::duplicate_field("executable"));
      exe = true;
      if (auto e = read_executable(v, fp.executable)) return unexpected(*e);
    }
  }
  if (!pid) return unexpected(contract::missing_field("pid"));
  return fp;
}

bool LaunchedProcessStore::check_consent_grant(std::string_view key, const ProcessFingerprint& fp) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  if (!fp.start_time) return false;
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

void LaunchedProcessStore::remove_key(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) by_key_.erase(it);
}

}  // namespace kiv::core
