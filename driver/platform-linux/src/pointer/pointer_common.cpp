#include "pointer/pointer_common.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "actions/delivery_paths.hpp"
#include "actions/unknown_effect.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::pointer {
namespace {

std::string lower_trimmed(std::string_view role) {
  std::size_t b = 0, e = role.size();
  while (b < e && std::isspace(static_cast<unsigned char>(role[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(role[e - 1]))) --e;
  std::string out(role.substr(b, e - b));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ASCII letters lowered, nothing trimmed.
std::string ascii_lowered(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

std::uint8_t parse_mouse_button(std::string_view word) {
  if (word == "middle") return 2;
  if (word == "right") return 3;
  return 1;
}

RequestedMode delivery_mode_arg(const Json& args) {
  if (!args.is_object()) return RequestedMode::unspecified;
  auto it = args.find("delivery_mode");
  if (it == args.end() || !it->is_string()) return RequestedMode::unspecified;
  // The two words in any letter case.
  const std::string s = ascii_lowered(it->get_ref<const std::string&>());
  if (s == "background") return RequestedMode::background;
  if (s == "foreground") return RequestedMode::foreground;
  return RequestedMode::unspecified;
}

bool coordinate_frame_is_desktop(const Json& args) {
  if (!args.is_object()) return false;
  auto frame = args.find("coordinate_frame");
  if (frame != args.end() && frame->is_string() && *frame == "desktop") return true;
  auto scope = args.find("scope");
  return scope != args.end() && scope->is_string() && *scope == "desktop";
}

bool number_given(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_number();
}

std::optional<std::string> session_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  for (const char* key : {"session", "_session_id"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

core::ToolResult pointer_invalid_arguments(std::string_view tool, std::string_view detail) {
  // The forms a pointer call may take, named in the text and listed in the
  // structured content so an agent can pick one without parsing prose.
  static const char* const kForms[] = {
      "pid + element_token from get_window_state",
      "pid/window_id + x + y (window-local pixels of window_id; coordinate_frame:\"desktop\" for screen pixels)",
      "x + y + scope:\"desktop\" (screen pixels, no pid)"};
  std::string joined;
  Json forms = Json::array();
  for (const char* form : kForms) {
    if (!joined.empty()) joined += "; ";
    joined += form;
    forms.push_back(form);
  }
  std::string text = std::string(tool) + ": invalid arguments: " + std::string(detail) + ". Accepted forms: " + joined +
                     ". No input was sent.";
  Json s = Json::object();
  s["code"] = "invalid_arguments";
  s["tool"] = std::string(tool);
  s["effect"] = "refused";
  s["detail"] = std::string(detail);
  s["accepted_forms"] = std::move(forms);
  core::ToolResult r = core::error_result_from_string(std::move(text));
  r.set_structured(std::move(s));
  return r;
}

std::optional<core::ToolResult> check_xy_pairing(std::string_view tool, const Json& args) {
  bool x = number_given(args, "x"), y = number_given(args, "y");
  if (x && y) return std::nullopt;
  if (x) return pointer_invalid_arguments(tool, "x was given without y");
  if (y) return pointer_invalid_arguments(tool, "y was given without x");
  return pointer_invalid_arguments(tool, "no element_token and no x/y were given (a `target_id` is not an element handle)");
}

bool is_value_input_role(std::string_view role) {
  static const char* const kRoles[] = {"text",       "entry",      "slider",      "editbar",     "textbox",
                                       "combo box",  "table cell", "search box",  "spin button", "password text"};
  auto r = lower_trimmed(role);
  for (const char* k : kRoles) {
    if (r == k) return true;
  }
  return false;
}

bool is_menu_role(std::string_view role) {
  auto r = lower_trimmed(role);
  return r == "menu" || r == "menu item" || r == "check menu item" || r == "radio menu item";
}

core::ToolResult refusal(std::string text, std::optional<std::string> code) {
  core::ToolResult r = core::error_result_from_string(std::move(text));
  if (code) {
    Json s = Json::object();
    s["code"] = *code;
    r.set_structured(std::move(s));
  }
  return r;
}

Json coordinate_frame_schema() {
  Json s = Json::object();
  s["type"] = "string";
  s["enum"] = Json::array({"window", "desktop"});
  s["description"] =
      "Frame of x/y (and from_x/from_y/to_x/to_y). Default \"window\": window-local screenshot pixels as returned by "
      "get_window_state. \"desktop\": full-screen pixels as returned by get_desktop_state, translated to the target "
      "window. Passing scope:\"desktop\" together with pid/window_id means the same thing.";
  return s;
}

Json delivery_mode_schema() {
  Json s = Json::object();
  s["type"] = "string";
  s["enum"] = Json::array({"background", "foreground"});
  s["description"] =
      "Input delivery mode. 'background' (default) never activates or raises the target window. On X11 it injects "
      "via XTEST / the XInput2 master pointer (no focus steal). On Wayland it goes through libei + "
      "xdg-desktop-portal, which injects to the compositor's input focus \xE2\x80\x94 Wayland's security model has no "
      "per-window background targeting, so a specific non-focused window cannot be aimed at; when no libei backend "
      "is available the tool returns a structured background_unavailable error. 'foreground' is the explicit "
      "escalation: activate the target (X11 _NET_ACTIVE_WINDOW; Wayland compositor activate), inject, then restore "
      "the prior active window \xE2\x80\x94 a brief focus swap unless the target was already active. Matches the "
      "macOS / Windows delivery_mode surface.";
  s["default"] = "background";
  return s;
}

std::int32_t round_pixel(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int32_t truncate_pixel(double v) {
  if (std::isnan(v)) return 0;
  double r = std::trunc(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::string one_decimal(double v) { return fixed(v, 1); }

std::string pointer_click_result_text(const PointerClickOutcome& o, std::string_view delivery) {
  const std::string d(delivery);
  switch (o.kind) {
    case PointerClickOutcome::Kind::mpx_pointer: {
      const auto& p = o.pointer;
      std::string focus = p.focus_unchanged ? "untouched" : "restored";
      std::string s;
      bool landed = p.popups_appeared != 0 || (p.region_diff_pct && *p.region_diff_pct >= 0.4);
      if (landed) {
        std::string prefix =
            p.popups_appeared != 0 ? std::to_string(p.popups_appeared) + " popup window(s) appeared and " : "";
        s = "(delivery_mode=" + d + ", path=mpx_pointer, focus " + focus + "); " + prefix +
            "the screen around the point changed (" + fixed(p.region_diff_pct.value_or(0.0), 1) +
            "% of the region) \xE2\x80\x94 the action landed.";
      } else {
        std::string figure =
            p.region_diff_pct ? fixed(*p.region_diff_pct, 2) + "% of the region" : "region capture unavailable";
        s = "(delivery_mode=" + d + ", path=mpx_pointer, focus " + focus +
            "); real button events were delivered but the screen around the point did not visibly change (" + figure +
            ") \xE2\x80\x94 confirm with a screenshot.";
      }
      if (!p.popups.empty()) {
        const auto& last = p.popups.back();
        std::string pid = last.pid ? std::to_string(*last.pid) : std::string("<pid>");
        s += " " + x11::describe_popup_window(last) + " opened (popup: window_id=" + std::to_string(last.window) +
             ", bounds x=" + std::to_string(last.x) + " y=" + std::to_string(last.y) + " " +
             std::to_string(last.width) + "x" + std::to_string(last.height) + "); call get_window_state(pid=" + pid +
             ", window_id=" + std::to_string(last.window) +
             ") to index its items and click them by element_token, or click(window_id=" + std::to_string(last.window) +
             ", x, y) with popup-local pixels.";
      }
      if (p.retargeted_to) {
        s += " The point was under this application's own window " + std::to_string(p.retargeted_to->window_id) +
             " \"" + p.retargeted_to->title + "\" (retargeted_to), so the press went to that window.";
      }
      if (p.foreign_window) s += " " + actions::describe_foreign_window_change(*p.foreign_window);
      // The focus sentences carry their own leading blank.
      if (p.focus) s += focus::describe_focus_changes(*p.focus);
      return s;
    }
    case PointerClickOutcome::Kind::x11_atspi: {
      const auto& h = o.hit;
      if (!h.selected) {
        return "(delivery_mode=" + d + ", path=x11_atspi); hit: " + h.role + " \"" + h.name + "\" action=" + h.action +
               " path=" + h.path + "; the AT-SPI action was dispatched, not verified \xE2\x80\x94 confirm with a screenshot.";
      }
      return "(delivery_mode=" + d + ", path=x11_atspi); selected: " + h.role + " \"" + *h.selected +
             "\" (Selection.SelectChild on its container" +
             (h.verified ? ", read back as selected)" : ", selection not read back)") +
             (h.verified ? " \xE2\x80\x94 the item is selected." : "; confirm with a screenshot.");
    }
    case PointerClickOutcome::Kind::x11_xtest_fg: {
      std::string s = "(delivery_mode=" + d + ", path=x11_xtest_fg); not verified \xE2\x80\x94 confirm with a screenshot.";
      return s + menu_focus_clause(o.menu_open);
    }
    case PointerClickOutcome::Kind::other:
      if (!o.route.empty())
        return "(delivery_mode=" + d + ", path=" + o.route + "); not verified \xE2\x80\x94 confirm with a screenshot.";
      break;
  }
  // Synthetic events name their path; other routes show none.
  const std::string path = o.route == actions::path::x11_xsendevent ? ", path=" + o.route : "";
  return "(delivery_mode=" + d + path + "); not verified \xE2\x80\x94 confirm with a screenshot.";
}

Json pointer_click_evidence(const PointerClickOutcome& o, std::string_view delivery) {
  switch (o.kind) {
    case PointerClickOutcome::Kind::mpx_pointer:
      return actions::pointer_action_evidence(o.pointer, delivery);
    case PointerClickOutcome::Kind::x11_atspi:
      return actions::pointer_action_evidence(o.hit, delivery);
    case PointerClickOutcome::Kind::x11_xtest_fg:
      return actions::pointer_action_evidence(actions::XTestForegroundPress{}, delivery);
    case PointerClickOutcome::Kind::other: {
      Json out = actions::pointer_action_evidence(actions::PlainPointerPress{}, delivery);
      if (!o.route.empty()) out["path"] = o.route;
      return out;
    }
  }
  return actions::pointer_action_evidence(actions::PlainPointerPress{}, delivery);
}

core::ToolResult window_point_result(core::ToolResult result, std::pair<std::int32_t, std::int32_t> wp,
                                     std::optional<std::pair<std::int32_t, std::int32_t>> sp) {
  Json s = result.structured_json() ? *result.structured_json() : Json::object();
  if (!s.is_object()) s = Json::object();
  s["window_point"] = Json::array({wp.first, wp.second});
  std::string text = " [window_point=(" + std::to_string(wp.first) + ", " + std::to_string(wp.second) + ")";
  if (sp) {
    s["screen_point"] = Json::array({sp->first, sp->second});
    text += " screen_point=(" + std::to_string(sp->first) + ", " + std::to_string(sp->second) + ")";
  }
  text += "]";
  result.set_structured(std::move(s));
  if (!result.content.empty() && result.content.front().is_text()) {
    result.content.front().text += text;
  } else {
    result.content.push_back(core::ToolContent::text_item(text.substr(1)));
  }
  return result;
}

Json non_ax_surface_escalation() {
  Json e = Json::object();
  if (session::cached_wayland_session().native()) {
    e["recommended"] = "foreground";
    e["reason"] =
        "non-AX surface on Wayland: a specific unfocused window can't be pixel-targeted in the background (libei "
        "injects to the compositor's focus). bring_to_front, then click by pixel off the screenshot with "
        "delivery_mode:\"foreground\".";
  } else {
    e["recommended"] = "px";
    e["reason"] = "non-AX surface \xE2\x80\x94 act by pixel (x,y) off the screenshot in this response (an element px action).";
  }
  return e;
}

core::ToolResult atspi_action_timeout_result(std::uint64_t element_index) {
  Json s = Json::object();
  s["code"] = "ax_timeout";
  s["effect"] = "unknown";
  core::ToolResult r = core::error_result_from_string(
      "click: the AT-SPI action for element [" + std::to_string(element_index) +
      "] did not complete within 30s; its effect is unknown. Take a screenshot; only if the click did not land, retry "
      "by pixel (x/y) or with delivery_mode:\"foreground\".");
  r.set_structured(std::move(s));
  return r;
}

core::ToolResult action_sent_unknown_result(std::string_view target, std::string_view error, RequestedMode mode) {
  return actions::uncertain_activation_outcome(
      "click: the AT-SPI action for " + std::string(target) + " was sent, but " + std::string(error) +
          "; whether it took effect is unknown. Refresh state (get_window_state or a screenshot) before clicking again.",
      core::DeliveryPath::linux_at_spi_action, mode, std::string(error));
}

std::string menu_focus_clause(std::optional<std::uint32_t> popup_pid) {
  if (!popup_pid) return {};
  return " The target was left focused because a menu is open (a new popup of pid " + std::to_string(*popup_pid) +
         "); giving the focus back would close it.";
}

std::optional<std::uint32_t> menu_popup_left_open(const std::optional<focus::FocusOutcome>& focus) {
  // The guard leaves the focus in place exactly when a new popup of the
  // target holds the keyboard; giving it back would close that menu.
  if (!focus || focus->focus_restored) return std::nullopt;
  return focus->grab_held_by;
}

core::ToolResult target_occluded_result(const std::string& message, const OccludingWindow& o) {
  const std::string title = o.covering_title.empty() ? "" : " \"" + o.covering_title + "\"";
  const std::string of_pid = o.covering_pid ? " of pid " + std::to_string(*o.covering_pid) : "";
  const std::string with_pid = o.covering_pid ? " with pid " + std::to_string(*o.covering_pid) : "";
  const std::string hint =
      "The point is under window " + std::to_string(o.covering_window) + title + of_pid +
      ", which belongs to a different application, so a background pointer press there would hit that window instead "
      "of the target; no input was sent. Either act on that window (pass its window_id" + with_pid +
      " and click / press keys there, or dismiss it), click the target by element_token (an AT-SPI action that needs "
      "no pointer), or pick a point of the target that is not covered (list_windows gives bounds and z_index).";
  Json s = Json::object();
  s["code"] = "target_occluded";
  s["effect"] = "refused";
  s["path"] = "mpx_pointer";
  s["target_window"] = o.target_window;
  s["covering_window"] = o.covering_window;
  s["covering_title"] = o.covering_title;
  s["covering_pid"] = o.covering_pid ? Json(*o.covering_pid) : Json(nullptr);
  s["screen_point"] = Json::array({o.x, o.y});
  s["hint"] = hint;
  core::ToolResult r = core::error_result_from_string(message + ". " + hint);
  r.set_structured(std::move(s));
  return r;
}

namespace {

// The popup of a popup_keyboard_grab error's facts ("popup", as
// window_info_json wrote it); none when a fact is missing.
std::optional<x11::PopupWindow> popup_from_facts(const Json& facts) {
  if (!facts.is_object() || !facts.contains("popup") || !facts["popup"].is_object()) return std::nullopt;
  const Json& p = facts["popup"];
  const Json bounds = p.value("bounds", Json());
  auto number = [](const Json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_number_integer();
  };
  if (!number(p, "window_id") || !number(p, "pid") || !p.contains("title") || !p["title"].is_string())
    return std::nullopt;
  for (const char* key : {"x", "y", "width", "height"})
    if (!number(bounds, key)) return std::nullopt;
  x11::PopupWindow popup;
  popup.window = p["window_id"].get<std::uint64_t>();
  popup.x = bounds["x"].get<std::int32_t>();
  popup.y = bounds["y"].get<std::int32_t>();
  popup.width = bounds["width"].get<std::int32_t>();
  popup.height = bounds["height"].get<std::int32_t>();
  popup.title = p["title"].get<std::string>();
  popup.pid = p["pid"].get<std::uint32_t>();
  return popup;
}

}  // namespace

core::ToolResult outcome_from_input_error(const std::string& text) {
  return outcome_from_input_error(Error(text));
}

core::ToolResult outcome_from_input_error(const Error& error) {
  const std::string& text = error.message();
  if (error.kind() == ErrorKind::uinput_unavailable) {
    auto r = actions::with_uinput_keyboard_hint(
        actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend));
    if (auto* s = r.structured_json()) {
      (*s)["detail"] = text;
      (*s)["cause"] = "uinput_unavailable";
    }
    return r;
  }
  // Sent input whose landing is unknown is never "none": the agent reads the
  // target back instead of sending it again.
  if (error.kind() == ErrorKind::input_may_have_landed) {
    Json s = Json::object();
    s["code"] = "input_may_have_landed";
    s["detail"] = text;
    s["effect"] = "unknown";
    s["suggestion"] = "Read the target back (get_window_state or a screenshot) before sending the input again.";
    return core::with_structured_content(
        core::error_result_from_string(text + ". Some input may have landed: read the target back before sending it "
                                              "again."),
        s);
  }
  std::optional<std::string> code;
  if (text.rfind("foreground_timeout", 0) == 0 || error.kind() == ErrorKind::foreground_timeout)
    code = "foreground_timeout";
  else if (text.rfind("foreground_unavailable", 0) == 0)
    code = "foreground_unavailable";
  if (code) {
    Json s = Json::object();
    s["code"] = *code;
    s["detail"] = text;
    s["effect"] = "none";
    const std::string suffix = "nothing was typed";
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      s["hint"] = "This text can't be typed right now, so nothing was sent. The detail says why.";
      s["suggestion"] = "Use set_value on the element, or clipboard_write and then hotkey ctrl+v.";
    } else if (*code == "foreground_timeout") {
      s["suggestion"] = "Take a screenshot (get_desktop_state) to confirm the desktop is responsive, then retry once.";
    } else if (text.find("without pid and window_id") != std::string::npos) {
      s["suggestion"] =
          "Drop pid and window_id to act at desktop scope on the latest get_desktop_state screenshot, or pass "
          "window-local coordinates from get_window_state.";
    } else if (text.find("niri") != std::string::npos) {
      s["suggestion"] =
          "Take a new screenshot (get_desktop_state for desktop-scope points, get_window_state for a floating "
          "window) after the remedy the detail names, and retry with its coordinates.";
    } else {
      s["suggestion"] = "Call bring_to_front on the window (or its modal dialog), confirm with get_window_state, then retry.";
    }
    core::ToolResult r = core::error_result_from_string(text);
    r.set_structured(std::move(s));
    return r;
  }
  // The master-pointer route's refusals.
  auto with_hint = [&](std::string code_word, std::string hint, Json extra) {
    Json s = Json::object();
    s["code"] = std::move(code_word);
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    // The facts the error carries (where the point fell, which popup).
    if (!error.facts().empty()) {
      Json facts = Json::parse(error.facts(), nullptr, false);
      if (facts.is_object())
        for (auto it = facts.begin(); it != facts.end(); ++it) s[it.key()] = it.value();
    }
    s["hint"] = hint;
    core::ToolResult r = core::error_result_from_string(text + ". " + hint);
    r.set_structured(std::move(s));
    return r;
  };
  switch (error.kind()) {
    case ErrorKind::target_occluded:
      if (const OccludingWindow* o = error.occluding()) return target_occluded_result(text, *o);
      return with_hint("target_occluded",
                       "Either act on the covering window (pass its window_id and click there, or dismiss it), click "
                       "the target by element_token (an AT-SPI action that needs no pointer), or pick a point of the "
                       "target that is not covered (list_windows gives bounds and z_index).",
                       Json{{"effect", "refused"}, {"path", "mpx_pointer"}});
    case ErrorKind::point_outside_window: {
      // With the window's bounds known the hint says which frame x/y are in.
      std::string lead;
      const Json facts = error.facts().empty() ? Json() : Json::parse(error.facts(), nullptr, false);
      if (facts.is_object() && facts.contains("target_window") && facts.contains("window_bounds")) {
        const Json& b = facts["window_bounds"];
        lead = "x/y are window-local pixels of window " + facts["target_window"].dump() + " (0.." +
               b.value("width", Json(0)).dump() + " x 0.." + b.value("height", Json(0)).dump() +
               ", its top-left is at screen (" + b.value("x", Json(0)).dump() + ", " + b.value("y", Json(0)).dump() +
               ")). ";
      }
      return with_hint("point_outside_window",
                       lead +
                           "Pass window-local coordinates from get_window_state's screenshot, or screen pixels with "
                           "coordinate_frame:\"desktop\".",
                       Json{{"effect", "refused"}, {"path", "mpx_pointer"}});
    }
    case ErrorKind::background_pointer_failed:
      return with_hint("background_pointer_failed",
                       "Click by element_token (AT-SPI action) or retry with delivery_mode:\"foreground\".",
                       Json{{"effect", "none"}, {"path", "mpx_pointer"}, {"reason", text}});
    case ErrorKind::popup_keyboard_grab: {
      // The popup the error carries (one of the target's own windows) names
      // where to click and what to snapshot.
      std::string hint =
          "Dismiss the popup first (click outside it, or click an item in it), or click the popup's item by "
          "element_token after get_window_state; then retry.";
      const Json facts = error.facts().empty() ? Json() : Json::parse(error.facts(), nullptr, false);
      if (auto popup = popup_from_facts(facts)) {
        const std::string pid = std::to_string(*popup->pid), id = std::to_string(popup->window);
        hint = "Keys for pid " + pid + " cannot be delivered while its " + x11::describe_popup_window(*popup) +
               " is open: the popup's keyboard grab drops keys from the virtual keyboard, and the core keyboard "
               "would go to the focused application instead. Dismiss the popup first (click outside it, or click an "
               "item in it with pid/window_id=" +
               id + "), or click the popup's item by element_token after get_window_state(pid=" + pid +
               ", window_id=" + id + "); then retry.";
      }
      return with_hint("popup_keyboard_grab", std::move(hint), Json{{"effect", "refused"}, {"verified", false}});
    }
    default:
      break;
  }
  return core::error_result_from_string(text);
}

std::string format_budget(std::chrono::nanoseconds budget) { return session::format_step_timeout(budget); }

std::string foreground_timeout_text(std::string_view label, std::chrono::nanoseconds budget) {
  return "foreground_timeout: " + std::string(label) + " did not complete within " + format_budget(budget) +
         "; the X server or the target application may be wedged. Take a screenshot before retrying";
}

}  // namespace kiv::platform::pointer
