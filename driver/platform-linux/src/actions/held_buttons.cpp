#include "actions/held_buttons.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kiv::platform::actions {

std::string_view mouse_button_word(MouseButton b) {
  switch (b) {
    case MouseButton::left: return "left";
    case MouseButton::middle: return "middle";
    case MouseButton::right: return "right";
  }
  return "left";
}

HeldButtonTable::HeldButtonTable(Clock::duration max_hold, HeldButtonReleaser releaser)
    : max_hold_(max_hold), releaser_(std::move(releaser)) {
  if (releaser_) expiry_ = std::thread([this] { expiry_loop(); });
}

HeldButtonTable::~HeldButtonTable() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

void HeldButtonTable::expiry_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    for (const auto& [key, entry] : held_)
      if (!next || entry.expires < *next) next = entry.expires;
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < *next) {
      changed_.wait_until(lock, *next);
      continue;
    }
    std::vector<std::pair<std::string, HeldButton>> due;
    const auto now = Clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.expires <= now) {
        due.emplace_back(it->first, it->second.held);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    // The release is input delivery: never under the table's lock.
    lock.unlock();
    for (const auto& [key, held] : due) releaser_(key, held);
    lock.lock();
  }
}

void HeldButtonTable::record(const std::string& cursor_id, const HeldButton& held) {
  {
    std::lock_guard lock(mutex_);
    held_[cursor_id] = Entry{held, Clock::now() + max_hold_};
  }
  changed_.notify_all();
}

void HeldButtonTable::forget(const std::string& cursor_id) {
  std::lock_guard lock(mutex_);
  held_.erase(cursor_id);
}

std::optional<HeldButton> HeldButtonTable::find(const std::string& cursor_id) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(cursor_id);
  if (it == held_.end()) return std::nullopt;
  return it->second.held;
}

std::optional<HeldButtonTable::Clock::time_point> HeldButtonTable::expires_at(const std::string& cursor_id) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(cursor_id);
  if (it == held_.end()) return std::nullopt;
  return it->second.expires;
}

std::optional<HeldButton> HeldButtonTable::take(const std::string& cursor_id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(cursor_id);
  if (it == held_.end()) return std::nullopt;
  HeldButton out = it->second.held;
  held_.erase(it);
  return out;
}

std::vector<std::pair<std::string, HeldButton>> HeldButtonTable::take_expired(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, HeldButton>> out;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.expires <= now) {
      out.emplace_back(it->first, it->second.held);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Result<Done> press_and_record_held_button(const std::string& cursor_id, const std::shared_ptr<HeldButtonTable>& table,
                                          std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton button,
                                          const HeldButton& record, const PressHeldButton& press) {
  auto pressed = press(window, x, y, button);
  if (pressed) table->record(cursor_id, record);
  return pressed;
}

Result<Done> press_and_record_held_button(const std::string& cursor_id, const std::shared_ptr<HeldButtonTable>& table,
                                          std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton button,
                                          const HeldButton& record, const PressHeldButton& press,
                                          std::shared_ptr<session::ActionContext> context) {
  session::ActionScope scope(std::move(context));
  return press_and_record_held_button(cursor_id, table, window, x, y, button, record, press);
}

Json held_button_state_json(std::string_view cursor_id, const std::optional<HeldButton>& held) {
  auto finite = [](double v) -> Json { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  Json out = Json::object();
  out["cursor_id"] = std::string(cursor_id);
  out["held"] = held.has_value();
  if (held) {
    out["pid"] = held->pid;
    out["window_id"] = held->window_id;
    out["button"] = std::string(mouse_button_word(held->button));
    out["x"] = finite(held->x);
    out["y"] = finite(held->y);
  } else {
    for (const char* key : {"pid", "window_id", "button", "x", "y"}) out[key] = nullptr;
  }
  return out;
}

Json held_button_state_json(const HeldButtonTable& table, const std::string& cursor_id) {
  auto held = table.find(cursor_id);
  Json out = held_button_state_json(cursor_id, held);
  auto expires = held ? table.expires_at(cursor_id) : std::nullopt;
  if (expires) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*expires - HeldButtonTable::Clock::now());
    out["hold_expires_in_ms"] = std::max<std::int64_t>(left.count(), 0);
  } else {
    out["hold_expires_in_ms"] = nullptr;
  }
  return out;
}

}  // namespace kiv::platform::actions
