// The agent cursor's record of where each named cursor of the agent is and
// which window it points at: the sink that the acting tools tell before
// their input lands. Feedback only: it never moves the person's pointer.
//
// Every update goes through `send_agent_cursor_update`, which drops it for
// an empty key, a key the pipeline marked for this call, or a cursor that
// was switched off; an accepted update changes the recorded entry and then
// reaches the registered observers, in the order it was accepted. With no
// overlay drawing the cursor, a glide is the recorded position and one
// glide-frame update at its destination.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kiv::platform::pointer {

using ScreenPoint = std::pair<double, double>;

// The heading of a cursor drawn at rest (pointing up and to the left).
inline constexpr double kRestHeading = 0.7853981633974483;

// The window the next action targets.
struct WindowUpdate {
  std::uint64_t window = 0;
  bool operator==(const WindowUpdate&) const = default;
};
// The cursor drawn at a screen point, turned by `heading` radians when one
// is given.
struct PositionUpdate {
  ScreenPoint point;
  std::optional<double> heading;
  bool operator==(const PositionUpdate&) const = default;
};
// The cursor drawn holding a button, or not.
struct ButtonHeldUpdate {
  bool held = false;
  bool operator==(const ButtonHeldUpdate&) const = default;
};
// The point where the cursor comes to rest.
struct TargetPointUpdate {
  ScreenPoint point;
  bool operator==(const TargetPointUpdate&) const = default;
};
// One frame of a glide: a point and the heading there.
struct GlideFrameUpdate {
  ScreenPoint point;
  double heading = kRestHeading;
  bool operator==(const GlideFrameUpdate&) const = default;
};
// The cursor shown or hidden.
struct VisibilityUpdate {
  bool visible = true;
  bool operator==(const VisibilityUpdate&) const = default;
};

using CursorUpdate =
    std::variant<WindowUpdate, PositionUpdate, ButtonHeldUpdate, TargetPointUpdate, GlideFrameUpdate, VisibilityUpdate>;

// "window", "position", "button_held", "target_point", "glide_frame",
// "visibility".
std::string_view cursor_update_kind(const CursorUpdate& update);

struct AgentCursorEntry {
  bool enabled = true;                     // a switched-off cursor takes no updates
  std::optional<ScreenPoint> position;     // the last recorded position, desktop pixels
  std::optional<std::uint64_t> target_window;
  std::uint64_t moves = 0;                 // glides made
  bool button_held = false;                // drawn with a held button during a gesture
};

// Hands one update for the cursor of `key` to the sink; never fails. True
// when it was accepted.
bool send_agent_cursor_update(const std::string& key, const CursorUpdate& update);
// Creates the cursor's entry when missing and stores its last position. A
// point that is not finite is skipped.
void record_cursor_position(const std::string& key, double x, double y);
// Creates the cursor's entry when missing and switches it on or off.
void set_cursor_enabled(const std::string& key, bool enabled);

// The glide to a known screen point: switches the cursor on, records the
// point and sends one glide frame there. A point that is not finite, or an
// empty key, is skipped.
void move_agent_cursor_to(const std::string& key, ScreenPoint point);

// Shows or clears a held button on the cursor of `key`.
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

// Receives every accepted update, in the order accepted, on the sender's
// thread. An observer must not send updates itself (it may read entries).
using AgentCursorObserver = std::function<void(const std::string& key, const CursorUpdate& update)>;
// Registered while the handle lives.
class AgentCursorObservation {
 public:
  AgentCursorObservation() = default;
  explicit AgentCursorObservation(std::uint64_t id) : id_(id) {}
  ~AgentCursorObservation();
  AgentCursorObservation(AgentCursorObservation&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  AgentCursorObservation& operator=(AgentCursorObservation&& other) noexcept;
  AgentCursorObservation(const AgentCursorObservation&) = delete;
  AgentCursorObservation& operator=(const AgentCursorObservation&) = delete;

 private:
  std::uint64_t id_ = 0;
};
[[nodiscard]] AgentCursorObservation observe_agent_cursor(AgentCursorObserver observer);

// The heading of a step from `from` to `to`: atan2(dy, dx), or the rest
// heading when the step has no length.
double step_heading(ScreenPoint from, ScreenPoint to);

}  // namespace kiv::platform::pointer
