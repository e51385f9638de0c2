#include "kiv/core/pipeline/fast_path.hpp"

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "text.hpp"

namespace kiv::core {

namespace {
std::atomic<std::uint8_t>& mode_byte() {
  static std::atomic<std::uint8_t> byte{0};
  return byte;
}
}  // namespace

std::string_view fast_path_wire_name(FastPathMode mode) {
  switch (mode) {
    case FastPathMode::off: return "off";
    case FastPathMode::shadow: return "shadow";
    case FastPathMode::guard: return "guard";
    case FastPathMode::on: return "on";
  }
  return "off";
}

FastPathMode parse_fast_path_text(std::string_view t) {
  auto v = text::ascii_lower(text::trim(t));
  if (v == "1" || v == "on" || v == "true") return FastPathMode::on;
  if (v == "shadow") return FastPathMode::shadow;
  if (v == "guard") return FastPathMode::guard;
  return FastPathMode::off;
}

FastPathMode fast_path_mode() {
  auto& byte = mode_byte();
  if (auto b = byte.load()) return static_cast<FastPathMode>(b - 1);
  FastPathMode mode = FastPathMode::off;
  if (const char* v = std::getenv("KIV_DRIVER_FAST_PATH")) mode = parse_fast_path_text(v);
  std::uint8_t expected = 0;
  byte.compare_exchange_strong(expected, static_cast<std::uint8_t>(static_cast<std::uint8_t>(mode) + 1));
  return static_cast<FastPathMode>(byte.load() - 1);
}

void set_fast_path_mode(FastPathMode mode) { mode_byte().store(static_cast<std::uint8_t>(static_cast<std::uint8_t>(mode) + 1)); }

void attach_fast_path_delta(ToolResult& result, Json delta) {
  Json* s = result.structured_json();
  if (s == nullptr || !s->is_object()) {
    result.set_structured(Json::object());
    s = result.structured_json();
  }
  auto fp = s->find("fast_path");
  if (fp == s->end() || !fp->is_object()) {
    Json record = Json::object();
    record["mode"] = fast_path_wire_name(fast_path_mode());
    set_member(*s, "fast_path", std::move(record));
    fp = s->find("fast_path");
  }
  set_member(*fp, "delta", std::move(delta));
}

void merge_fast_path_read(ToolResult& action, ToolResult read) {
  Json delta = Json::object();
  if (read.error()) {
    delta["error"] = true;
  } else {
    const Json* s = read.structured_json();
    for (const char* key : {"snapshot_id", "since_status"}) {
      Json v = nullptr;
      if (s && s->is_object())
        if (auto it = s->find(key); it != s->end()) v = *it;
      delta[key] = std::move(v);
    }
    for (auto& c : read.content) action.content.push_back(std::move(c));
  }
  attach_fast_path_delta(action, std::move(delta));
}

bool ActionStreakTable::count(const std::string& label, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(label);
  std::uint32_t n = 1;
  if (it != entries_.end()) {
    auto age = now >= it->second.last ? now - it->second.last : std::chrono::steady_clock::duration::zero();
    if (age <= std::chrono::seconds(60)) n = it->second.count + 1;
  } else if (entries_.size() >= 256) {
    auto oldest = entries_.begin();
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (e->second.last < oldest->second.last) oldest = e;
    entries_.erase(oldest);
  }
  entries_[label] = Entry{now, n};
  return n % 2 == 0;
}

void ActionStreakTable::reset(const std::string& label) {
  std::lock_guard lock(mu_);
  entries_.erase(label);
}

std::size_t ActionStreakTable::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<ActionStreakTable> process_action_streaks() {
  static const auto table = std::make_shared<ActionStreakTable>();
  return table;
}

void note_action_streak(ActionStreakTable& table, std::chrono::steady_clock::time_point now, std::string_view tool,
                        const std::optional<std::string>& session, bool batch_step, const Json& pid_window,
                        ToolResult& result) {
  if (batch_step || result.error()) return;
  const std::string label = session ? *session : std::string();
  static constexpr std::string_view kCounted[] = {"click",  "right_click", "double_click", "drag",     "scroll",
                                                  "hotkey", "type_text",   "press_key",    "set_value"};
  bool due = false;
  if (std::find(std::begin(kCounted), std::end(kCounted), tool) != std::end(kCounted)) {
    due = table.count(label, now);
  } else if (tool == "run_steps" || tool == "run_script") {
    table.reset(label);
  }
  if (!due) return;
  Json* s = result.structured_json();
  if (s == nullptr || !s->is_object() || !s->contains("effect")) return;
  static constexpr std::string_view kSentence =
      "Send known next actions in one run_steps call with observe:{} (no separate read): it runs them in order, stops "
      "at the first failure and returns what changed.";
  std::string hint(kSentence);
  if (pid_window.is_object()) {
    const Json& pid = pid_window["pid"];
    const Json& wid = pid_window["window_id"];
    bool pid_ok = pid.is_number_integer() &&
                  (!pid.is_number_unsigned() || pid.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    bool wid_ok = wid.is_number_unsigned() || (wid.is_number_integer() && wid.get<std::int64_t>() >= 0);
    if (pid_ok && wid_ok) {
      hint = std::string(kSentence) + " Ready: run_steps({pid:" + to_text(pid) + ",window_id:" + to_text(wid) +
             ",steps:[{click:{role,name}},{type_text:{text}}],observe:{}})";
    }
  }
  auto existing = s->find("hint");
  if (existing == s->end()) (*s)["hint"] = hint;
  else if (existing->is_string()) *existing = existing->get<std::string>() + " " + hint;
}

}  // namespace kiv::core
