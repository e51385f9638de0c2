// Mouse buttons held between tool calls: mouse_button_down presses and
// leaves the button down, mouse_button_up releases it. The table remembers,
// per agent cursor, which button is held where. Its one lock is held only for
// a single insert, lookup or removal, never across input delivery.
//
// A hold is bounded: every record (and every move of it) sets a time after
// which the table's own thread releases the button through the releaser and
// forgets it, so a button never stays down because an agent stopped calling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/platform/error.hpp"
#include "session/action_scope.hpp"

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

// Lets a held button go (blocking); its outcome is only logged.
using HeldButtonReleaser = std::function<void(const std::string& cursor_id, const HeldButton& held)>;

class HeldButtonTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultMaxHold{60};

  explicit HeldButtonTable(Clock::duration max_hold = kDefaultMaxHold, HeldButtonReleaser releaser = nullptr);
  ~HeldButtonTable();  // stops the expiry thread (without releasing)
  HeldButtonTable(const HeldButtonTable&) = delete;
  HeldButtonTable& operator=(const HeldButtonTable&) = delete;

  // Replaces an earlier entry of the cursor (only when two presses race);
  // the hold runs for max_hold from now.
  void record(const std::string& cursor_id, const HeldButton& held);
  void forget(const std::string& cursor_id);
  std::optional<HeldButton> find(const std::string& cursor_id) const;
  // When the hold of the cursor's button ends by itself.
  std::optional<Clock::time_point> expires_at(const std::string& cursor_id) const;
  // Removes and returns the cursor's entry (for a release by its owner).
  std::optional<HeldButton> take(const std::string& cursor_id);
  // Removes and returns every entry whose hold has ended by `now`.
  std::vector<std::pair<std::string, HeldButton>> take_expired(Clock::time_point now);
  Clock::duration max_hold() const { return max_hold_; }

 private:
  struct Entry {
    HeldButton held;
    Clock::time_point expires;
  };
  void expiry_loop();

  const Clock::duration max_hold_;
  const HeldButtonReleaser releaser_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Entry, std::less<>> held_;
  std::thread expiry_;
};

// Presses without releasing (window, window-local point, button), within the
// current action scope.
using PressHeldButton = std::function<Result<Done>(std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton)>;

// The blocking press task: presses, and records the button only when the
// press succeeded. Runs on the caller's thread, inside its action scope.
Result<Done> press_and_record_held_button(const std::string& cursor_id, const std::shared_ptr<HeldButtonTable>& table,
                                          std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton button,
                                          const HeldButton& record, const PressHeldButton& press);

// The same press on a blocking-pool thread of the tool call: the call's
// action context is installed for the press (so its deadline bounds it and a
// cancel stops it) and the thread's previous one put back afterwards.
Result<Done> press_and_record_held_button(const std::string& cursor_id, const std::shared_ptr<HeldButtonTable>& table,
                                          std::uint64_t window, std::int32_t x, std::int32_t y, MouseButton button,
                                          const HeldButton& record, const PressHeldButton& press,
                                          std::shared_ptr<session::ActionContext> context);

inline void forget_held_button(HeldButtonTable& table, const std::string& cursor_id) { table.forget(cursor_id); }

// {"cursor_id", "held", "pid", "window_id", "button", "x", "y"}; nulls when
// nothing is held.
Json held_button_state_json(std::string_view cursor_id, const std::optional<HeldButton>& held);
// The same state read from the table, with "hold_expires_in_ms" (the time
// left before the button is let go by itself; null when nothing is held).
Json held_button_state_json(const HeldButtonTable& table, const std::string& cursor_id);

}  // namespace kiv::platform::actions
