#include "actions/held_buttons.hpp"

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

void HeldButtonTable::record(const std::string& cursor_id, const HeldButton& held) {
  std::lock_guard lock(mutex_);
  held_[cursor_id] = held;
}

void HeldButtonTable::forget(const std::string& cursor_id) {
  std::lock_guard lock(mutex_);
  held_.erase(cursor_id);
}

std::optional<HeldButton> HeldButtonTable::find(const std::string& cursor_id) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(cursor_id);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

Result<Done> press_and_record_held_button(const std::string& cursor_id, const std::shared_ptr<HeldButtonTable>& table,
                                          std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton button,
                                          const HeldButton& record, const PressHeldButton& press) {
  auto pressed = press(window, x, y, button);
  if (pressed) table->record(cursor_id, record);
  return pressed;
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

}  // namespace kiv::platform::actions
