// The agent cursor's record of where each named cursor of the agent is and
// which window it points at: the sink that the acting tools tell before
// their input lands. Feedback only: it never moves the person's pointer.
// With no overlay drawing the cursor, a glide is the recorded position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kiv::platform::pointer {

struct AgentCursorEntry {
  bool enabled = false;
  std::optional<std::pair<double, double>> position;  // desktop pixels
  std::optional<std::uint64_t> target_window;
  std::uint64_t moves = 0;
  bool button_held = false;  // drawn with a held button during a gesture
};

// Tells the cursor of `key` the window the next action targets.
void send_agent_cursor_update(const std::string& key, std::uint64_t window);
// Switches the cursor on and records `point` as its position; a point that
// is not finite is skipped.
void move_agent_cursor_to(const std::string& key, std::pair<double, double> point);
// Shows or clears a held button on the cursor of `key` (an empty key names
// no cursor and is ignored).
void set_agent_cursor_button_held(const std::string& key, bool held);
// Holds the button on the cursor for its lifetime, so every path of a
// gesture ends with the cursor showing no held button.
class AgentCursorHold {
 public:
  explicit AgentCursorHold(std::string key) : key_(std::move(key)) { set_agent_cursor_button_held(key_, true); }
  ~AgentCursorHold() { set_agent_cursor_button_held(key_, false); }
  AgentCursorHold(const AgentCursorHold&) = delete;
  AgentCursorHold& operator=(const AgentCursorHold&) = delete;

 private:
  std::string key_;
};
std::optional<AgentCursorEntry> agent_cursor_entry(const std::string& key);
void forget_agent_cursor(const std::string& key);

}  // namespace kiv::platform::pointer
