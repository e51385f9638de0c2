#include "kiv/core/service/argument_readers.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/call_context.hpp"

namespace kiv::core {

namespace {

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A literal without sign, fraction or exponent that fits in 64 bits.
std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> any_number(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
  if (v->is_number_float()) return v->get<double>();
  return std::nullopt;
}

ToolResult missing(std::string_view type_word, std::string_view key) {
  return error_result_from_string("Missing required " + std::string(type_word) + " field: " + std::string(key));
}

}  // namespace

Expected<std::uint32_t, ToolResult> require_pid_arg(const Json& args) {
  auto n = non_negative_integer(member(args, "pid"));
  if (!n) return unexpected(missing("integer", "pid"));
  if (*n > std::numeric_limits<std::uint32_t>::max())
    return unexpected(error_result_from_string("Field pid is out of range for u32: " + std::to_string(*n)));
  return static_cast<std::uint32_t>(*n);
}

Expected<double, ToolResult> require_f64_arg(const Json& args, std::string_view key) {
  auto n = any_number(member(args, key));
  if (!n) return unexpected(missing("number", key));
  return *n;
}

double arg_f64_or(const Json& args, std::string_view key, double fallback) {
  return any_number(member(args, key)).value_or(fallback);
}

std::uint64_t arg_u64_or(const Json& args, std::string_view key, std::uint64_t fallback) {
  return non_negative_integer(member(args, key)).value_or(fallback);
}

bool arg_bool(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string button_arg(const Json& args) {
  const Json* v = member(args, "button");
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return "left";
}

std::vector<std::string> arg_string_list(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

void restore_call_connection(std::optional<std::string>& saved) {
  std::optional<std::string> previous = std::move(saved);
  saved.reset();
  set_thread_call_connection(std::move(previous));
}

ThreadConnectionScope::ThreadConnectionScope(std::string connection)
    : saved_(current_call_connection(nullptr)) {
  set_thread_call_connection(std::move(connection));
}

ThreadConnectionScope::~ThreadConnectionScope() { restore_call_connection(saved_); }

std::optional<RemainingTime> remaining_until_unix_ms(unsigned __int128 deadline_unix_ms, const Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  unsigned __int128 now = 0;
  if (since.count() >= 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    now = static_cast<unsigned __int128>(secs.count()) * 1000u + static_cast<unsigned __int128>(nanos / 1000000);
  }
  if (deadline_unix_ms <= now) return std::nullopt;
  unsigned __int128 left = deadline_unix_ms - now;
  const unsigned __int128 cap = std::numeric_limits<std::uint64_t>::max();
  if (left > cap) left = cap;
  auto ms = static_cast<std::uint64_t>(left);
  return RemainingTime{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
}

}  // namespace kiv::core
