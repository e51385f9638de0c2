// Readers with which a tool handler takes single values out of its call's
// arguments (already checked against the tool's input schema). Two readers
// refuse with an error tool result when a required value is missing; the
// others fall back to a default and never fail. A reader decides by the
// JSON number's kind (non-negative integer, negative integer, float), not
// by its value: 5.0 is a float.
//
// Also here: the thread's connection identity scope, and the time left
// before a wall-clock deadline in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// `pid` as an unsigned 32-bit integer; else "Missing required integer
// field: pid" or "Field pid is out of range for u32: N".
Expected<std::uint32_t, ToolResult> require_pid_arg(const Json& args);
// Any number under `key`; else "Missing required number field: {key}".
Expected<double, ToolResult> require_f64_arg(const Json& args, std::string_view key);
double arg_f64_or(const Json& args, std::string_view key, double fallback);
// Only a non-negative integer counts; anything else gives the fallback.
std::uint64_t arg_u64_or(const Json& args, std::string_view key, std::uint64_t fallback);
// Only JSON true and false count; anything else is false.
bool arg_bool(const Json& args, std::string_view key);
// `button` when it is a string (the empty one included), else "left".
std::string button_arg(const Json& args);
// The string items of an array under `key`, in order; else empty.
std::vector<std::string> arg_string_list(const Json& args, std::string_view key);

// The calling thread's connection identity, set for the length of a scope
// and put back (restore_call_connection) on every way out.
void restore_call_connection(std::optional<std::string>& saved);

class ThreadConnectionScope {
 public:
  explicit ThreadConnectionScope(std::string connection);
  ~ThreadConnectionScope();
  ThreadConnectionScope(const ThreadConnectionScope&) = delete;
  ThreadConnectionScope& operator=(const ThreadConnectionScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The time left until `deadline_unix_ms` on the wall clock, or none when it
// has passed (a deadline equal to now included). More than 2^64-1 ms left is
// capped there; the nanoseconds are whole milliseconds.
struct RemainingTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const RemainingTime&) const = default;
};
std::optional<RemainingTime> remaining_until_unix_ms(unsigned __int128 deadline_unix_ms,
                                                     const Clock& clock = *system_clocks());

}  // namespace kiv::core
