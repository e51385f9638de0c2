#include "kiv/core/pipeline/overlay_activity.hpp"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

std::shared_mutex& sink_mutex() {
  static std::shared_mutex mu;
  return mu;
}
std::shared_ptr<OverlayEventSink>& sink_slot() {
  static std::shared_ptr<OverlayEventSink> sink;
  return sink;
}
std::mutex& readers_mutex() {
  static std::mutex mu;
  return mu;
}
CursorOptionReaders& readers_slot() {
  static CursorOptionReaders readers;
  return readers;
}

bool in(std::string_view s, std::initializer_list<std::string_view> xs) {
  for (auto x : xs)
    if (x == s) return true;
  return false;
}

std::uint8_t activity_kind(std::string_view t) {
  if (in(t, {"zoom", "screenshot", "get_ax_tree", "browser_tabs", "get_screen_size", "get_window_state",
             "browser_snapshot", "browser_get_tabs", "get_desktop_state", "browser_get_state", "browser_screenshot",
             "get_cursor_position", "get_accessibility_tree"}))
    return 1;
  if (in(t, {"click", "right_click", "double_click", "browser_click", "browser_right_click", "browser_double_click"}))
    return 2;
  if (in(t, {"drag", "browser_drag"})) return 3;
  if (in(t, {"scroll", "browser_scroll"})) return 4;
  if (in(t, {"type_text", "set_value", "browser_type", "browser_fill"})) return 5;
  if (in(t, {"hotkey", "press_key", "browser_hotkey", "browser_press_key"})) return 6;
  if (in(t, {"move_cursor", "browser_reload", "browser_go_back", "browser_new_tab", "browser_navigate",
             "browser_close_tab", "browser_go_forward", "browser_select_tab"}))
    return 7;
  if (in(t, {"kill_app", "list_apps", "launch_app", "invoke_menu", "activate_app", "list_windows", "agent_display",
             "bring_to_front", "set_window_frame"}))
    return 8;
  if (in(t, {"copy_file", "move_file", "upload_file", "download_file"})) return 9;
  if (in(t, {"stop_recording", "start_recording", "replay_trajectory", "get_recording_state"})) return 10;
  if (in(t, {"update", "get_config", "set_config", "end_session", "check_update", "start_session", "health_report",
             "browser_close", "install_ffmpeg", "browser_prepare", "browser_release", "browser_activate",
             "check_permissions", "install_extension"}))
    return 11;
  return 0;
}

std::vector<std::string> key_list(const Json* value) {
  std::vector<std::string> keys;
  if (value == nullptr) return keys;
  if (value->is_string()) return split_key_chord(value->get_ref<const std::string&>());
  if (value->is_array())
    for (const auto& e : *value)
      if (e.is_string()) keys.push_back(e.get<std::string>());
  return keys;
}

const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

void set_overlay_event_sink(std::shared_ptr<OverlayEventSink> sink) {
  std::unique_lock lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void publish_overlay_event(const OverlayEvent& event) {
  // The sink runs outside the lock: a slow sink never holds up installation,
  // and a sink may publish again.
  std::shared_ptr<OverlayEventSink> sink;
  {
    std::shared_lock lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) sink->publish(event);
}

void set_cursor_option_readers(CursorOptionReaders readers) {
  std::lock_guard lock(readers_mutex());
  readers_slot() = std::move(readers);
}

std::optional<ActivityRecord> build_activity_event(std::string_view tool, const Json& args) {
  if (!args.is_object()) return std::nullopt;
  const Json* session_value = member(args, "session");
  if (session_value == nullptr) session_value = member(args, "_session_id");
  if (session_value == nullptr || !session_value->is_string()) return std::nullopt;
  std::string session(text::trim(session_value->get_ref<const std::string&>()));
  if (session.empty()) return std::nullopt;

  if (const Json* label = member(args, "_public_session_label"); label && label->is_string()) {
    auto trimmed = text::trim(label->get_ref<const std::string&>());
    if (!trimmed.empty()) publish_overlay_event(PublicLabelEvent{session, std::string(trimmed)});
  }
  if (tool == "start_session") {
    CursorOptionReaders readers;
    {
      std::lock_guard lock(readers_mutex());
      readers = readers_slot();
    }
    if (const Json* theme = member(args, "cursor_theme"); theme && readers.theme)
      if (auto parsed = readers.theme(*theme)) publish_overlay_event(CursorThemeEvent{session, AnyJson(*parsed)});
    if (const Json* motion = member(args, "cursor_motion"); motion && motion->is_object() && readers.motion)
      if (auto parsed = readers.motion(*motion))
        publish_overlay_event(CursorMotionEvent{session, AnyJson(*parsed), AnyJson(*motion)});
    if (const Json* badge = member(args, "cursor_badge"); badge && readers.badge)
      if (auto parsed = readers.badge(*badge)) publish_overlay_event(CursorBadgeEvent{session, AnyJson(*parsed)});
  }

  std::uint8_t kind = activity_kind(tool);
  if (kind == 0) return std::nullopt;
  std::uint8_t target;
  if (text::starts_with(tool, "browser_")) {
    target = 2;
  } else if (tool == "invoke_menu" || tool == "set_window_frame") {
    target = 3;
  } else if (const Json* token = member(args, "element_token"); token && !token->is_null()) {
    target = 0;
  } else if (member(args, "x") || member(args, "y")) {
    target = 1;
  } else {
    target = 3;
  }
  std::optional<std::uint8_t> delivery;
  const Json* dm = member(args, "delivery_mode");
  if (dm == nullptr) dm = member(args, "delivery");
  if (dm && dm->is_string()) {
    const auto& s = dm->get_ref<const std::string&>();
    if (s == "background" || s == "background_ax" || s == "background_pixel") delivery = 0;
    else if (s == "foreground") delivery = 1;
  }
  if (!delivery) {
    if (const Json* bg = member(args, "background"); bg && bg->is_boolean()) delivery = bg->get<bool>() ? 0 : 1;
  }
  if (!delivery) delivery = in(tool, {"activate_app", "bring_to_front", "browser_activate"}) ? 1 : 2;
  publish_overlay_event(ActivityEvent{session, 0, *delivery, target, kind});

  if (kind == 6) {
    auto keys = key_list(member(args, "keys"));
    if (keys.empty()) {
      keys = key_list(member(args, "modifiers"));
      auto main = key_list(member(args, "key"));
      keys.insert(keys.end(), main.begin(), main.end());
    }
    if (keys.size() >= 2) publish_overlay_event(KeyChordEvent{session, std::move(keys)});
  }
  return ActivityRecord{session, kind};
}

void publish_activity_end(const ActivityRecord& record) {
  publish_overlay_event(ActivityEvent{record.session, 1, 2, 255, record.kind});
}

}  // namespace kiv::core
