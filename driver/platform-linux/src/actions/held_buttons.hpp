// Mouse buttons held between tool calls: mouse_button_down presses and
// leaves the button down, mouse_button_up releases it. The table remembers,
// per agent cursor, which button is held where. Its one lock is held only for
// a single insert, lookup or removal, never across input delivery.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::actions {

enum class MouseButton { left, middle, right };
std::string_view mouse_button_word(MouseButton b);

struct HeldButton {
  std::uint64_t window_id = 0;
  double x = 0, y = 0;
  std::uint32_t pid = 0;
  MouseButton button = MouseButton::left;
  bool operator==(const HeldButton&) const = default;
};

class HeldButtonTable {
 public:
  // Replaces an earlier entry of the cursor (only when two presses race).
  void record(const std::string& cursor_id, const HeldButton& held);
  void forget(const std::string& cursor_id);
  std::optional<HeldButton> find(const std::string& cursor_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HeldButton, std::less<>> held_;
};

// Presses without releasing (window, window-local point, button), within the
// current action scope.
using PressHeldButton = std::function<Result<Done>(std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton)>;

// The blocking press task: presses, and records the button only when the
// press succeeded. Runs on the caller's thread, inside its action scope.
Result<Done> press_and_record_held_button(const std::string& cursor_id, const std::shared_ptr<HeldButtonTable>& table,
                                          std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton button,
                                          const HeldButton& record, const PressHeldButton& press);

inline void forget_held_button(HeldButtonTable& table, const std::string& cursor_id) { table.forget(cursor_id); }

// {"cursor_id", "held", "pid", "window_id", "button", "x", "y"}; nulls when
// nothing is held.
Json held_button_state_json(std::string_view cursor_id, const std::optional<HeldButton>& held);

}  // namespace kiv::platform::actions
