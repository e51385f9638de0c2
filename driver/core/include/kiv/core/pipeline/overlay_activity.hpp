// What the agent cursor overlay is told about each action: the session's
// public label, the activity (what kind of action, on which target, with
// which delivery) when it starts and when it ends, the cursor options of a
// starting session and key chords. Events go to the process-wide sink; with
// no sink installed they are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/contract/json.hpp"

namespace kiv::core {

struct PublicLabelEvent {
  std::string session;
  std::string label;
};
struct ActivityEvent {
  std::string session;
  std::uint8_t phase = 0;     // 0 started, 1 ended
  std::uint8_t delivery = 2;  // 0 background, 1 foreground, 2 unspecified
  std::uint8_t target = 3;    // 0 element, 1 point, 2 browser page, 3 none, 255 not given
  std::uint8_t kind = 0;      // 1 observe .. 11 session and driver
};
struct CursorThemeEvent {
  std::string session;
  AnyJson theme;
};
struct CursorMotionEvent {
  std::string session;
  AnyJson motion;
  AnyJson argument;
};
struct CursorBadgeEvent {
  std::string session;
  AnyJson badge;
};
struct KeyChordEvent {
  std::string session;
  std::vector<std::string> keys;
};
using OverlayEvent =
    std::variant<PublicLabelEvent, ActivityEvent, CursorThemeEvent, CursorMotionEvent, CursorBadgeEvent, KeyChordEvent>;

class OverlayEventSink {
 public:
  virtual ~OverlayEventSink() = default;
  virtual void publish(const OverlayEvent& event) = 0;
};
// Installs (or, with null, removes) the process-wide sink.
void set_overlay_event_sink(std::shared_ptr<OverlayEventSink> sink);
void publish_overlay_event(const OverlayEvent& event);

// The session tools' readers of cursor options: the parsed value, or none
// when the value does not read. Unset readers read nothing.
struct CursorOptionReaders {
  std::function<std::optional<Json>(const Json&)> theme;
  std::function<std::optional<Json>(const Json&)> motion;
  std::function<std::optional<Json>(const Json&)> badge;
};
void set_cursor_option_readers(CursorOptionReaders readers);

// What the completion step needs to announce the action's end.
struct ActivityRecord {
  std::string session;
  std::uint8_t kind = 0;
};

// Publishes the events of a starting call (arguments after the identity
// step) and returns the record of its activity, when it has one.
std::optional<ActivityRecord> build_activity_event(std::string_view tool, const Json& args);
// The ending event of a call's activity.
void publish_activity_end(const ActivityRecord& record);

}  // namespace kiv::core
