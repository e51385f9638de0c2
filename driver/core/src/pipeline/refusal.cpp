#include "kiv/core/pipeline/refusal.hpp"

#include <nlohmann/json.hpp>

namespace kiv::core {

ToolResult refused_result(std::string_view code, std::string_view message) {
  ToolResult r = error_result_from_str(message);
  Json refusal = Json::object();
  refusal["code"] = code;
  refusal["message"] = message;
  Json s = Json::object();
  s["status"] = "refused";
  s["refusal"] = std::move(refusal);
  r.set_structured(std::move(s));
  return r;
}

ToolResult permission_denied_result(std::string_view message) { return refused_result("permission_denied", message); }

ToolResult session_ended_refusal(const std::optional<std::string>& label) {
  if (!label) {
    return refused_result("session_ended",
                          "this transport's unnamed session has ended; call start_session without a session label "
                          "to start a new one");
  }
  return refused_result("session_ended", "session '" + *label + "' has ended; call start_session with session '" +
                                             *label + "' to start it again, or use a new session label");
}

ToolResult invalid_arguments_error(std::string_view tool, std::string_view text, std::string_view detail) {
  ToolResult r = error_result_from_str(text);
  Json s = Json::object();
  s["code"] = "invalid_arguments";
  s["tool"] = tool;
  s["detail"] = detail;
  r.set_structured(std::move(s));
  return r;
}

ToolResult input_busy_refusal(InputLane lane) {
  std::string message =
      lane.kind == InputLane::Kind::pid
          ? "text input is already active for pid " + std::to_string(lane.pid)
          : std::string("a previous call's input is still finishing: its call ended, but its worker still holds the "
                        "desktop; retry once it has stopped");
  ToolResult r = error_result_from_str(message);
  Json lane_json = Json::object();
  if (lane.kind == InputLane::Kind::pid) {
    lane_json["kind"] = "pid";
    lane_json["pid"] = lane.pid;
  } else {
    lane_json["kind"] = "desktop";
  }
  Json refusal = Json::object();
  refusal["code"] = "input_busy";
  refusal["message"] = message;
  refusal["lane"] = std::move(lane_json);
  Json s = Json::object();
  s["status"] = "refused";
  s["refusal"] = std::move(refusal);
  r.set_structured(std::move(s));
  return r;
}

ToolResult zoom_context_missing_refusal(std::int32_t pid, std::optional<std::uint64_t> window_id) {
  static constexpr std::string_view kMessage =
      "The zoom coordinate context is missing or was replaced by a newer snapshot. Call get_window_state and zoom "
      "again on the same connection before using from_zoom coordinates.";
  ToolResult r = error_result_from_str(kMessage);
  Json refusal = Json::object();
  refusal["code"] = "zoom_context_missing";
  refusal["message"] = kMessage;
  Json s = Json::object();
  s["status"] = "refused";
  s["refusal"] = std::move(refusal);
  s["code"] = "zoom_context_missing";
  s["pid"] = pid;
  s["window_id"] = window_id ? Json(*window_id) : Json(nullptr);
  r.set_structured(std::move(s));
  return r;
}

ToolResult window_pixels_unresolved_hint(std::optional<std::int32_t> pid, std::optional<std::uint64_t> window_id,
                                         PixelsUnresolvedReason reason) {
  std::string window_name, call;
  if (window_id) {
    window_name = "window " + std::to_string(*window_id);
    call = pid ? "get_window_state(pid:" + std::to_string(*pid) + ", window_id:" + std::to_string(*window_id) + ")"
               : "get_window_state(pid, window_id:" + std::to_string(*window_id) + ")";
  } else {
    window_name = "this window";
    call = "get_window_state(pid, window_id)";
  }
  std::string message, word;
  switch (reason) {
    case PixelsUnresolvedReason::window_never_read:
      word = "window_never_read";
      message = "No screenshot of " + window_name + " in this session: it has not been read yet. Call " + call +
                " and take x,y from that window's own screenshot; pixels read off another window's screenshot do "
                "not apply to it.";
      break;
    case PixelsUnresolvedReason::no_screenshot:
      word = "no_screenshot";
      message = "No screenshot frame for " + window_name +
                ": its latest read had no screenshot and the window changed size since the last one (or it was "
                "never captured). Call " +
                call + " with the default screenshot and take x,y from that image.";
      break;
    case PixelsUnresolvedReason::other_session:
      word = "other_session";
      message = "The current screenshot of " + window_name + " belongs to another session. Call " + call +
                " on this connection before using pixels.";
      break;
    case PixelsUnresolvedReason::ambiguous_window:
      word = "ambiguous_window";
      message = "Pass window_id: this process has several windows without one shared screenshot frame. Then call " +
                call + " if that window has no screenshot yet.";
      break;
  }
  ToolResult r = error_result_from_string(message);
  Json s = Json::object();
  s["code"] = "screenshot_context_missing";
  s["reason"] = word;
  s["pid"] = pid ? Json(*pid) : Json(nullptr);
  s["window_id"] = window_id ? Json(*window_id) : Json(nullptr);
  r.set_structured(std::move(s));
  return r;
}

ToolResult invalid_action_target_result(std::string_view message) {
  ToolResult r = error_result_from_str(message);
  Json s = Json::object();
  s["code"] = "invalid_action_target";
  r.set_structured(std::move(s));
  return r;
}

ToolResult background_unavailable_result(std::string_view message, std::string_view reason, const Json& base) {
  Json s = base.is_object() ? base : Json::object();
  if (!s.contains("effect")) s["effect"] = "refused";
  s["code"] = "background_unavailable";
  s["suggestion"] = "Retry this action with delivery_mode:\"foreground\".";
  Json escalation = Json::object();
  escalation["recommended"] = "foreground";
  escalation["reason"] = reason;
  s["escalation"] = std::move(escalation);
  ToolResult r = error_result_from_str(message);
  r.set_structured(std::move(s));
  return r;
}

}  // namespace kiv::core
