#include "focus/window_change_wait.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>

#include "focus/helper_thread.hpp"
#include "proc/text.hpp"
#include "session/action_deadline.hpp"

namespace kiv::platform::focus {
namespace {

using std::chrono::milliseconds;

std::optional<std::uint64_t> read_ms(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !proc::valid_utf8(raw)) return std::nullopt;
  std::string_view v(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

WindowChangeSettings window_change_settings() {
  WindowChangeSettings s;
  if (auto t = read_ms("KIV_DRIVER_WINDOW_CHANGE_TIMEOUT_MS")) s.timeout = milliseconds(std::min<std::uint64_t>(*t, 10'000));
  std::uint64_t poll = read_ms("KIV_DRIVER_WINDOW_CHANGE_POLL_MS").value_or(50);
  poll = std::min<std::uint64_t>(poll, std::max<std::uint64_t>(static_cast<std::uint64_t>(s.timeout.count()), 5));
  poll = std::clamp<std::uint64_t>(poll, 5, 1000);
  s.poll = milliseconds(poll);
  return s;
}

WindowChange wait_for_window_change(bool proven, WindowWatch watch, WindowDescribe describe) {
  const auto s = window_change_settings();
  const auto watch_deadline = session::action_deadline_after(s.timeout);
  const auto collect_deadline = session::action_deadline_after(s.timeout + s.poll + milliseconds(1560));

  WindowChange out;
  out.proven = proven;
  auto watched = on_helper_thread<WindowWatchAnswer>(
      [watch = std::move(watch), s, watch_deadline] { return watch(s.timeout, s.poll, watch_deadline); });
  if (auto a = answer_by(watched, collect_deadline)) {
    out.description = std::move(a->description);
    out.elapsed_ms = a->elapsed_ms;
    out.flags = a->flags;
  }
  auto described = on_helper_thread<std::uint8_t>(std::move(describe));
  out.verdict = answer_by(described, collect_deadline).value_or(WindowChange::kNoVerdict);
  return out;
}

}  // namespace kiv::platform::focus
