#include "kiv/core/pipeline/recovery_hints.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "text.hpp"

namespace kiv::core {

namespace {

constexpr std::string_view P = "only if the user allows the window to come forward";
const std::string F = "Retry with delivery_mode:\"foreground\" " + std::string(P) + ".";

std::optional<std::int64_t> integer_member(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

const std::string* string_at(const Json* o, const char* pointer) {
  if (o == nullptr || !o->is_object()) return nullptr;
  auto p = Json::json_pointer(pointer);
  if (!o->contains(p)) return nullptr;
  const Json& v = o->at(p);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// Next-call forms.
std::optional<Json> window_args(const RecoveryContext& c) {
  if (!c.pid || !c.window_id) return std::nullopt;
  Json a = Json::object();
  a["pid"] = *c.pid;
  a["window_id"] = *c.window_id;
  if (c.target.session) a["session"] = *c.target.session;
  return a;
}
std::optional<NextCall> gws(const RecoveryContext& c) {
  auto a = window_args(c);
  if (!a) return std::nullopt;
  return NextCall{"get_window_state", std::move(*a)};
}
std::optional<NextCall> gws_latest(const RecoveryContext& c) {
  auto a = window_args(c);
  if (!a) return std::nullopt;
  (*a)["since"] = "latest";
  return NextCall{"get_window_state", std::move(*a)};
}
std::optional<NextCall> gws_no_tree(const RecoveryContext& c) {
  auto a = window_args(c);
  if (!a) return std::nullopt;
  (*a)["include_accessibility_tree"] = false;
  return NextCall{"get_window_state", std::move(*a)};
}
std::optional<NextCall> gbs_window(const RecoveryContext& c) {
  auto a = window_args(c);
  if (!a) return std::nullopt;
  return NextCall{"get_browser_state", std::move(*a)};
}
std::optional<NextCall> gbs_page(const RecoveryContext& c) {
  if (!c.target.target_id || !c.target.tab_id) return gbs_window(c);
  Json a = Json::object();
  a["target_id"] = *c.target.target_id;
  a["tab_id"] = *c.target.tab_id;
  if (c.target.session) a["session"] = *c.target.session;
  return NextCall{"get_browser_state", std::move(a)};
}
std::optional<NextCall> prepare(const RecoveryContext& c) {
  auto a = window_args(c);
  if (!a) return std::nullopt;
  (*a)["strategy"] = Json{{"kind", "existing_profile"}};
  return NextCall{"browser_prepare", std::move(*a)};
}
std::optional<NextCall> refusal_own(const RecoveryContext& c) {
  if (c.structured == nullptr || !c.structured->is_object()) return std::nullopt;
  auto p = Json::json_pointer("/refusal/detail/next_call");
  if (!c.structured->contains(p)) return std::nullopt;
  const Json& nc = c.structured->at(p);
  if (!nc.is_object()) return std::nullopt;
  auto tool = nc.find("tool");
  auto args = nc.find("arguments");
  if (tool == nc.end() || *tool != "browser_prepare" || args == nc.end() || !args->is_object()) return std::nullopt;
  return NextCall{"browser_prepare", *args};
}
std::optional<NextCall> windows(const RecoveryContext& c) {
  if (!c.pid) return std::nullopt;
  Json a = Json::object();
  a["pid"] = *c.pid;
  return NextCall{"list_windows", std::move(a)};
}
std::optional<NextCall> permissions(const RecoveryContext&) {
  Json a = Json::object();
  a["prompt"] = false;
  return NextCall{"check_permissions", std::move(a)};
}
std::optional<NextCall> session_call(const RecoveryContext& c) {
  Json a = Json::object();
  if (c.target.session) a["session"] = *c.target.session;
  return NextCall{"start_session", std::move(a)};
}

RecoveryHint hint_of(std::string text, std::optional<NextCall> next = std::nullopt) {
  return RecoveryHint{std::move(text), std::move(next)};
}

RecoveryHint background_unavailable(const RecoveryContext& c) {
  const Json* s = c.structured;
  const std::string* reason = string_at(s, "/reason");
  auto reason_is = [&](std::string_view r) { return reason && *reason == r; };
  bool electron = reason && text::contains(*reason, "Electron");
  const std::string* recommended = string_at(s, "/escalation/recommended");
  if (s && s->is_object() && s->contains("window"))
    return hint_of(
        "That desktop point is over a background app, so the action would use the user's pointer. Target the window "
        "instead: target {kind:\"window\", pid, window_id} with pixels from its own screenshot.",
        gws_no_tree(c));
  if (c.target.desktop)
    return hint_of(
        "Desktop input uses the real pointer, so it has no background mode. To stay in the background, act inside "
        "the window: target {kind:\"window\", pid, window_id} with pixels from its screenshot. Foreground only if the "
        "user allows the pointer to move.",
        gws_no_tree(c));
  if (reason_is("drag_and_drop_session"))
    return hint_of(
        "No drop landed: the drag-and-drop session did not end at the drop point. Try a route that is not a drag "
        "first (Move button, menu item, shortcut). " + F,
        gws(c));
  if (reason_is("pointer_reading_toolkit"))
    return hint_of(
        "This app's toolkit reads the real pointer, so background pixel clicks miss. Act by element (get_window_state, "
        "then element_token) or invoke_menu. " + F,
        gws(c));
  if (reason_is("windowserver_connection_invalid"))
    return hint_of(
        "The daemon has no valid WindowServer connection. Run the app-bundle daemon (not a bare `kiv-driver serve`) "
        "and retry.");
  if (reason_is("electron_main_process_unavailable"))
    return hint_of(
        "This Electron window cannot take a background drag. Use the app's own controls (button, menu item or "
        "keyboard route). " + F,
        gws(c));
  if (c.tool == "scroll" && electron)
    return hint_of(
        "Electron windows drop background scrolling. Query get_window_state for the item and act by element_token, or "
        "enlarge the window with set_window_frame. " + F,
        gws(c));
  if (c.tool == "type_text" && electron)
    return hint_of(
        "Electron windows drop background typing into web fields. Write the field with set_value(element_token, "
        "text), or type_text with the field's x,y. " + F,
        gws(c));
  if (electron)
    return hint_of(
        "Electron windows drop background keystrokes. Act by element_token, write fields with set_value, and run menu "
        "commands with invoke_menu. " + F,
        gws(c));
  if (c.tool == "scroll")
    return hint_of(
        "This window drops background wheel events. Find the item with a get_window_state query and act on it by "
        "element_token, with no scroll. " + F,
        gws(c));
  if (c.tool == "invoke_menu")
    return hint_of(
        "macOS keeps this menu item disabled while the app is behind the user's window. Use the same control in the "
        "window (get_window_state, then click by element_token). bring_to_front first " + std::string(P) + ".",
        gws(c));
  if (c.tool == "browser_prepare")
    return hint_of(
        "Not blocked: read the page through the window's accessibility tree with get_window_state and act by "
        "element_token. Use foreground delivery " + std::string(P) + ".",
        gws(c));
  if (recommended && *recommended == "page")
    return hint_of(
        "This is a web page: use the browser tools, which leave the user's pointer alone. Read it with "
        "get_browser_state, then browser_click, browser_type or browser_pointer.",
        gbs_window(c));
  if (recommended && *recommended == "px")
    return hint_of("Use the pixel form instead: x,y from a fresh screenshot of this window (get_window_state).",
                   gws_no_tree(c));
  return hint_of(
      "No background route for this action. Try an element action, invoke_menu, a shortcut or the browser tools "
      "first. " + F + " Otherwise report the step as blocked.",
      gws(c));
}

RecoveryHint browser_consent_required(const RecoveryContext& c) {
  if (c.tool == "browser_prepare") {
    const std::string* reason = string_at(c.structured, "/refusal/detail/reason");
    if (reason && *reason == "browser_consent_unanswered")
      return hint_of(
          "Nobody answered the browser's \"Allow remote debugging?\" prompt in time, so the driver closed it. Ask the "
          "user to click Allow, then retry browser_prepare once. Meanwhile read the page with get_window_state.",
          prepare(c));
    return hint_of(
        "Attaching to this browser needs authorization from the user or the host. Retrying will not change that. Read "
        "the page through get_window_state and the accessibility tree instead, or ask the user to authorize it.",
        gws(c));
  }
  auto next = refusal_own(c);
  if (!next) next = prepare(c);
  return hint_of(
      "Attach to this browser window first: make the browser_prepare call in next_call. It attaches, or refuses with "
      "nothing changed and says why. Do not switch to desktop pointer tools; they move the user's pointer.",
      std::move(next));
}

RecoveryHint browser_requires_setup(const RecoveryContext& c) {
  if (auto own = refusal_own(c))
    return hint_of(
        "No browser endpoint is attached to this window yet. Make the browser_prepare call in next_call; it attaches, "
        "or refuses with nothing changed and says why. Do not switch to desktop pointer tools.",
        std::move(own));
  return hint_of(
      "No browser endpoint is attached to this window yet. Call browser_prepare with this pid and window_id; it "
      "attaches, or refuses with nothing changed and says why. Do not switch to desktop pointer tools.",
      prepare(c));
}

std::optional<std::uint64_t> non_negative_at(const Json* o, const char* pointer) {
  if (o == nullptr || !o->is_object()) return std::nullopt;
  auto p = Json::json_pointer(pointer);
  if (!o->contains(p)) return std::nullopt;
  const Json& v = o->at(p);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

RecoveryHint type_text_incomplete(const RecoveryContext& c) {
  std::string prefix;
  if (auto n = non_negative_at(c.structured, "/delivered_chars"))
    prefix = "Only the first " + std::to_string(*n) + " characters landed. ";
  return hint_of(prefix + "Read the field to confirm, then type only the missing rest; do not resend it all.",
                 gws_latest(c));
}

RecoveryHint browser_input_incomplete(const RecoveryContext& c) {
  std::string prefix;
  auto d = non_negative_at(c.structured, "/refusal/detail/delivered_chars");
  auto r = non_negative_at(c.structured, "/refusal/detail/requested_chars");
  if (d && r) prefix = "Typing stopped after " + std::to_string(*d) + " of " + std::to_string(*r) + " characters. ";
  return hint_of(prefix + "Read the field with get_browser_state, then type only what is missing.", gbs_page(c));
}

RecoveryHint desktop_changed(const RecoveryContext& c) {
  std::optional<NextCall> next = gws(c);
  if (!next && !c.pid && !c.window_id && c.target.desktop) next = NextCall{"get_desktop_state", Json::object()};
  return hint_of("The screen changed since your last read, so nothing was sent. Read it again and aim from the fresh state.",
                 std::move(next));
}

RecoveryHint element_disabled(const RecoveryContext& c) {
  const std::string* recommended = string_at(c.structured, "/escalation/recommended");
  if (recommended && *recommended == "foreground")
    return hint_of(
        "The app disables this control while it is behind the user's window. Use the same control by element_token or "
        "invoke_menu. bring_to_front first " + std::string(P) + ".",
        gws(c));
  return hint_of(
      "The app disables this control for now, so nothing was sent. Read the window: it usually enables after you select "
      "a row or fill a required field. Do that first, or use a menu item or shortcut for the same action.",
      gws(c));
}

RecoveryHint browser_input_trust_unavailable(const RecoveryContext& c) {
  if (const std::string* alt = string_at(c.structured, "/refusal/detail/alternative_route"))
    return hint_of("Trusted input is not available in the background here. For a ref, retry with input_route:\"" + *alt +
                   "\" (a synthetic click). Foreground delivery " + std::string(P) + ".");
  return hint_of(
      "Trusted browser input is not available right now. Read the page again with get_browser_state and retry once, "
      "or act through the accessibility tree. Foreground delivery " + std::string(P) + ".",
      gbs_page(c));
}

// Rows whose builder is one sentence and one next-call form.
#define KIV_HINT(fn, text, next) \
  RecoveryHint fn(const RecoveryContext& c) { return hint_of(text, next(c)); }
std::optional<NextCall> none(const RecoveryContext&) { return std::nullopt; }

KIV_HINT(foreground_unavailable,
         "The window could not be brought forward, so nothing was sent. List the app's windows, check the window still "
         "exists, then retry or act by element instead.",
         windows)
KIV_HINT(target_occluded,
         "Another window covers that point, so a background click would land on it. Act by element (get_window_state, "
         "then element_token). Bring the window forward " + std::string(P) + ".",
         gws)
KIV_HINT(stale_element_token,
         "That element_token comes from an older read. Read the window again for fresh tokens, then act with the new "
         "one.",
         gws)
KIV_HINT(element_not_visible,
         "The element has no on-screen bounds right now. Scroll it into view, or read the window again and pick a "
         "visible element. Use pixel x,y only if it is missing from the tree.",
         gws)
KIV_HINT(target_changed,
         "The window changed since your last read, so nothing was sent. Read it again and aim from the fresh state.", gws)
KIV_HINT(point_outside_window,
         "x,y are pixels of that window's latest screenshot, and this point falls outside it. Look at the window to see "
         "its size, then aim inside it.",
         gws_no_tree)
KIV_HINT(px_frame_mismatch,
         "The window's screenshot does not match its on-screen size, so no pixel was sent. Read the window again, or "
         "act by element_token instead of pixels.",
         gws)
KIV_HINT(px_capture_unavailable,
         "The window could not be captured. Check Screen Recording with check_permissions, and act by element_token "
         "while it is missing.",
         permissions)
KIV_HINT(window_not_found,
         "No window matches that target now. List the app's windows and use a current window_id; launch or restore the "
         "app if it has none.",
         windows)
KIV_HINT(window_id_required,
         "This action is addressed to one exact window. Take its window_id from list_windows for this pid and retry "
         "with it.",
         windows)
KIV_HINT(ambiguous_window_target,
         "The app has several windows. Choose the window_id you mean from the candidates (or list_windows) and retry "
         "with it.",
         windows)
KIV_HINT(window_minimized,
         "The window is minimized, so input would miss. Restore it (bring_to_front " + std::string(P) +
             "), then list the windows and retry.",
         windows)
KIV_HINT(permission_refused,
         "This session's permission rules, or the user, refused the call. Do not retry it or work around it. Tell the "
         "user what was refused and ask them to allow it if the task needs it.",
         none)
KIV_HINT(security_prompt_protected,
         "That is a system security or consent prompt, and answering it is the user's call. Do not click, type into or "
         "work around it: tell the user what it asks and wait.",
         none)
KIV_HINT(os_permission_prompt,
         "Operating-system permission prompts are raised by the user or the host, not by tools. Check which grants are "
         "missing with check_permissions (prompt:false) and ask the user to grant them.",
         permissions)
KIV_HINT(permission_required,
         "A permission is still pending. Ask the user to approve it, check what is missing with check_permissions "
         "(prompt:false), then retry.",
         permissions)
KIV_HINT(session_ended,
         "That session has ended. Start it again with start_session (same label), or use a new session label.",
         session_call)
KIV_HINT(session_owned_by_other_transport,
         "That session is live on another connection, so it has not ended and start_session with its label is refused "
         "too. Make the call from that connection, or use a new session label.",
         none)
KIV_HINT(session_required,
         "This call needs a started session. Call start_session with a short label, then repeat that label on later "
         "calls.",
         session_call)
KIV_HINT(menu_path_unavailable,
         "That menu path or option does not exist in the app right now. Read the window to see the exact menu titles, "
         "then retry with them.",
         gws)
KIV_HINT(write_not_applied,
         "The control did not take that value. Click it and use type_text, or use a keyboard shortcut. Bring the window "
         "forward " + std::string(P) + ".",
         none)
KIV_HINT(select_menu_would_raise_window,
         "Choose the option with set_value(element_token, option text); it never opens the menu. Open the menu with "
         "delivery_mode:\"foreground\" " + std::string(P) + ".",
         none)
KIV_HINT(paste_target_is_browser_chrome,
         "The focused field is the browser's own address bar, not the page. Focus the page field first (click it by "
         "element_token), or use browser_type for page text.",
         none)
KIV_HINT(popup_keyboard_grab,
         "A popup holds the keyboard. Dismiss it (click an item in it, or outside it), then send the keys again.", gws)
KIV_HINT(target_focus_unconfirmed,
         "The window did not confirm keyboard focus, so no key was sent. Read the window, click a field in it by "
         "element_token, then send the keys.",
         gws)
KIV_HINT(delivery_failed, "The input may have partly landed. Read the window before repeating anything.", gws_latest)
KIV_HINT(output_mismatch,
         "The driver could not confirm its own result, so the action may have run. Read the window before repeating it.",
         gws_latest)
KIV_HINT(lane_busy,
         "Another action is using this window's input. Wait a moment and retry once; do not fire parallel actions at one "
         "window.",
         none)
KIV_HINT(desktop_coordinate_scope_required,
         "x,y with no pid or window_id mean screen pixels, which need scope:\"desktop\". To act in one window, pass its "
         "pid and window_id with that window's screenshot pixels.",
         none)
KIV_HINT(invalid_arguments,
         "An argument is missing, misspelled or the wrong type. Check the tool's input schema (tools/list, or "
         "`kiv-driver describe <tool>`) and resend valid arguments.",
         none)
KIV_HINT(invalid_element_token,
         "Use element_token exactly as <snapshot_id>:<row> from the latest read of this window. Read it again to get "
         "current tokens.",
         gws)
KIV_HINT(window_target_mismatch,
         "That window could not be matched to the app. List the app's windows and use a current pid and window_id.",
         windows)
KIV_HINT(input_delivery_unavailable,
         "This window cannot take typed text reliably, so nothing was sent. Run the command in a process or terminal "
         "session instead, or open a terminal app whose input can be read back.",
         none)
KIV_HINT(modified_pointer_unavailable,
         "This pointer route cannot hold Shift, Ctrl or Alt during a drag. Drag without the modifier, or use the app's "
         "own menu item or keyboard shortcut for the same action.",
         gws)
KIV_HINT(ax_timeout,
         "The app did not answer in time, so the effect is unknown. Read what changed before repeating, then retry once "
         "or aim by pixel x,y from a fresh screenshot.",
         gws_latest)
KIV_HINT(browser_ref_stale,
         "That page ref no longer matches the live page. Read the page again with get_browser_state for fresh refs, then "
         "act on a new one.",
         gbs_page)
KIV_HINT(browser_binding_stale,
         "The browser window or process changed since you bound it. Bind again with get_browser_state (pid and "
         "window_id from list_windows) and use the new target_id and tab_id.",
         gbs_window)
KIV_HINT(browser_binding_ambiguous,
         "Several browser pages match this window, so none was chosen. Bind again with get_browser_state once the page "
         "you mean is the only match, or tell the user.",
         none)
KIV_HINT(browser_tab_required,
         "This call needs a current tab_id. Bind the window with get_browser_state (pid and window_id); it returns "
         "target_id and tab_id.",
         gbs_window)
KIV_HINT(browser_wrong_target_refused,
         "The driver could not prove this page belongs to that window, so it did nothing. Bind again with "
         "get_browser_state, using the browser's main window and pid, not a helper.",
         gbs_window)
KIV_HINT(browser_route_unavailable,
         "This window has no browser-tool route. Act on it through the accessibility tree instead: get_window_state, "
         "then click or set_value by element_token.",
         gws)
KIV_HINT(browser_action_unavailable,
         "That ref does not support this action. Read the page again with get_browser_state and pick a ref that lists "
         "it, or use another browser tool such as browser_pointer.",
         gbs_page)
KIV_HINT(browser_reconnect_exhausted,
         "The browser connection dropped and did not come back. Bind again with get_browser_state; if it refuses, run "
         "browser_prepare from its next_call.",
         gbs_window)
KIV_HINT(browser_endpoint_owner_mismatch,
         "The DevTools endpoint found is not provably this browser's, so it was refused. Act through get_window_state "
         "and the accessibility tree instead.",
         gws)
KIV_HINT(browser_consent_revoked,
         "Browser access was turned off or the page left the approved sites. Do not work around it. Tell the user, and "
         "continue without browser tools or ask them to allow it.",
         none)
#undef KIV_HINT

}  // namespace

CallTarget parse_target_arg(const Json& args) {
  CallTarget t;
  if (!args.is_object()) return t;
  t.pid = integer_member(args, "pid");
  t.window_id = integer_member(args, "window_id");
  auto target = args.find("target");
  if (target != args.end() && target->is_object()) {
    auto kind = target->find("kind");
    if (kind != target->end() && *kind == "window") {
      if (!t.pid) t.pid = integer_member(*target, "pid");
      if (!t.window_id) t.window_id = integer_member(*target, "window_id");
    }
    if (kind != target->end() && *kind == "desktop") t.desktop = true;
  }
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  t.session = text_member("session");
  t.target_id = text_member("target_id");
  t.tab_id = text_member("tab_id");
  if (auto scope = args.find("scope"); scope != args.end() && *scope == "desktop") t.desktop = true;
  return t;
}

const std::vector<RecoveryRow>& recovery_hint_table() {
  static const std::vector<RecoveryRow> rows = {
      {{"background_unavailable", "background_occluded"}, background_unavailable},
      {{"browser_consent_required"}, browser_consent_required},
      {{"browser_requires_setup"}, browser_requires_setup},
      {{"type_text_incomplete"}, type_text_incomplete},
      {{"browser_input_incomplete"}, browser_input_incomplete},
      {{"foreground_unavailable"}, foreground_unavailable},
      {{"target_occluded"}, target_occluded},
      {{"stale_element_token"}, stale_element_token},
      {{"element_not_visible", "element_bounds_unavailable"}, element_not_visible},
      {{"target_changed", "stale_target", "stale_observation"}, target_changed},
      {{"desktop_changed"}, desktop_changed},
      {{"point_outside_window"}, point_outside_window},
      {{"px_frame_mismatch"}, px_frame_mismatch},
      {{"px_capture_unavailable"}, px_capture_unavailable},
      {{"window_target_not_found", "window_id_not_found", "px_window_not_found"}, window_not_found},
      {{"window_id_required"}, window_id_required},
      {{"ambiguous_window_target"}, ambiguous_window_target},
      {{"window_minimized"}, window_minimized},
      {{"permission_denied", "authorization_required", "authorization_declined", "authorization_canceled",
        "authorization_expired", "authorization_scope_mismatch", "authorization_host_failed", "authorization_suspended",
        "authorization_revoked", "bounded_resource_outside_manifest", "foreign_process_termination_denied",
        "unbounded_operation_requires_unrestricted", "pending_operator_approval"},
       permission_refused},
      {{"security_prompt_protected"}, security_prompt_protected},
      {{"os_permission_prompt_requires_trusted_host"}, os_permission_prompt},
      {{"permission_required"}, permission_required},
      {{"session_ended"}, session_ended},
      {{"session_owned_by_other_transport"}, session_owned_by_other_transport},
      {{"session_not_started", "session_required"}, session_required},
      {{"menu_path_unavailable", "option_not_found"}, menu_path_unavailable},
      {{"write_not_applied", "set_value_unavailable"}, write_not_applied},
      {{"select_menu_would_raise_window"}, select_menu_would_raise_window},
      {{"paste_target_is_browser_chrome"}, paste_target_is_browser_chrome},
      {{"popup_keyboard_grab"}, popup_keyboard_grab},
      {{"target_focus_unconfirmed"}, target_focus_unconfirmed},
      {{"delivery_failed", "foreground_partial_unknown"}, delivery_failed},
      {{"typed_output_mismatch", "action_outcome_mismatch", "tool_output_invalid"}, output_mismatch},
      {{"lane_busy", "primary_target_busy"}, lane_busy},
      {{"desktop_coordinate_scope_required"}, desktop_coordinate_scope_required},
      {{"invalid_arguments"}, invalid_arguments},
      {{"element_disabled"}, element_disabled},
      {{"invalid_element_token"}, invalid_element_token},
      {{"window_target_mismatch", "window_owner_pid_mismatch", "window_scope_unproven", "surface_identity_unproven",
        "bring_to_front_window_not_found", "bring_to_front_window_pid_mismatch", "bring_to_front_window_id_out_of_range",
        "bring_to_front_pid_out_of_range"},
       window_target_mismatch},
      {{"input_delivery_unavailable"}, input_delivery_unavailable},
      {{"modified_pointer_unavailable"}, modified_pointer_unavailable},
      {{"ax_timeout"}, ax_timeout},
      {{"browser_ref_stale"}, browser_ref_stale},
      {{"browser_binding_stale"}, browser_binding_stale},
      {{"browser_binding_ambiguous"}, browser_binding_ambiguous},
      {{"browser_tab_required", "browser_tab_not_found"}, browser_tab_required},
      {{"browser_wrong_target_refused"}, browser_wrong_target_refused},
      {{"browser_route_unavailable"}, browser_route_unavailable},
      {{"browser_input_trust_unavailable"}, browser_input_trust_unavailable},
      {{"browser_action_unavailable"}, browser_action_unavailable},
      {{"browser_reconnect_exhausted"}, browser_reconnect_exhausted},
      {{"browser_endpoint_owner_mismatch"}, browser_endpoint_owner_mismatch},
      {{"browser_consent_revoked", "browser_origin_outside_scope"}, browser_consent_revoked},
  };
  return rows;
}

RecoveryBuilder find_recovery_builder(std::string_view code) {
  for (const auto& row : recovery_hint_table())
    for (auto c : row.codes)
      if (c == code) return row.builder;
  return nullptr;
}

std::optional<std::int64_t> integer_arg_or_window_field(const Json& object, std::string_view name) {
  if (auto v = integer_member(object, name)) return v;
  if (object.is_object())
    if (auto w = object.find("window"); w != object.end() && w->is_object()) return integer_member(*w, name);
  return std::nullopt;
}

std::optional<RecoveryHint> unconfirmed_action_hint(const RecoveryContext& c, std::string_view effect) {
  const std::string_view t = c.tool;
  const bool noop = effect == "suspected_noop";
  auto in = [&](std::initializer_list<std::string_view> xs) {
    for (auto x : xs)
      if (x == t) return true;
    return false;
  };
  constexpr std::string_view kPageNoop =
      "The page probably did not react. Read it again with get_browser_state and pick a fresh ref before retrying.";
  if (t == "browser_type")
    return hint_of(noop ? std::string(kPageNoop)
                        : "The text was typed but not read back. Read the field with get_browser_state before typing again.",
                   gbs_page(c));
  if (in({"browser_click", "browser_select", "browser_pointer", "browser_set_input_files"}))
    return hint_of(noop ? std::string(kPageNoop)
                        : "The action was sent but nothing confirmed it. Read the page again with get_browser_state and "
                          "check the change before repeating.",
                   gbs_page(c));
  std::string text;
  if (in({"click", "right_click", "double_click"}))
    text = noop ? "The click probably did nothing. Read the window, then aim again from the fresh screenshot or use the "
                  "element's own action (element_token)."
                : "The click was sent but nothing confirmed it. Read what changed before clicking again; a repeat can "
                  "toggle or double-fire.";
  else if (in({"drag", "mouse_drag", "parallel_mouse_drag"}))
    text = "The drag was posted but no drop was confirmed. Read what changed before repeating. If nothing moved, start "
           "the press inside the item (pixels of the latest screenshot) or use a Move control or menu instead.";
  else if (in({"hotkey", "press_key"}))
    text = "The key was sent but its effect is not confirmed. Read what changed before sending it again.";
  else if (t == "scroll")
    text = "The scroll was sent but not confirmed. Check that the content moved before scrolling more.";
  else if (in({"type_text", "type_text_chars"}))
    text = "The text was delivered but not read back. Read the field before typing again, or it may be duplicated.";
  else if (t == "set_value")
    text = "The value was written but not read back. Read the element again to confirm it before relying on it.";
  else if (t == "invoke_menu")
    text = "The menu item was invoked but its effect is not confirmed. Read the window for a new dialog or change before "
           "invoking it again.";
  else if (in({"move_cursor", "mouse_button_up", "mouse_button_down", "set_window_frame"}))
    text = "The action was sent but not confirmed. Read what changed, or check a postcondition with verify_state, before "
           "repeating it.";
  else
    return std::nullopt;
  return hint_of(std::move(text), gws_latest(c));
}

void recovery_hint_for(std::string_view tool, const CallTarget& target, ToolResult& result) {
  std::optional<RecoveryHint> hint;
  bool refused_text = false;
  Json* s = result.structured_json();
  if (s == nullptr) {
    if (!result.error()) return;
    const ToolContent* first = result.first_text();
    if (first == nullptr) return;
    auto lower = text::ascii_lower(first->text);
    if (!text::starts_with(lower, "missing required parameter") && !text::contains(lower, ": missing required")) return;
    Json code = Json::object();
    code["code"] = "invalid_arguments";
    result.set_structured(std::move(code));
    s = result.structured_json();
    hint = RecoveryHint{std::string(kMissingArgumentHint), std::nullopt};
    refused_text = true;
  } else {
    if (!s->is_object()) return;
    RecoveryContext c;
    c.tool = std::string(tool);
    c.target = target;
    c.structured = s;
    c.pid = target.pid ? target.pid : integer_arg_or_window_field(*s, "pid");
    c.window_id = target.window_id ? target.window_id : integer_arg_or_window_field(*s, "window_id");
    const std::string* effect = string_at(s, "/effect");
    const std::string* status = string_at(s, "/status");
    bool refusal_road = result.error() || (effect && *effect == "refused") || (status && *status == "refused");
    if (refusal_road) {
      refused_text = true;
      const std::string* code = string_at(s, "/code");
      if (!code) code = string_at(s, "/refusal/code");
      if (!code) code = string_at(s, "/error/code");
      if (!code) return;
      RecoveryBuilder builder = find_recovery_builder(*code);
      if (builder == nullptr) return;
      hint = builder(c);
    } else if (effect && (*effect == "unverifiable" || *effect == "suspected_noop")) {
      hint = unconfirmed_action_hint(c, *effect);
      if (!hint) return;
    } else {
      return;
    }
  }
  if (!s->contains("hint")) (*s)["hint"] = hint->hint;
  if (hint->next_call && !s->contains("next_call")) {
    Json nc = Json::object();
    nc["tool"] = hint->next_call->tool;
    nc["arguments"] = std::move(hint->next_call->arguments);
    (*s)["next_call"] = std::move(nc);
  }
  if (!refused_text) return;
  auto h = s->find("hint");
  if (h == s->end() || !h->is_string()) return;
  const std::string& current = h->get_ref<const std::string&>();
  for (const auto& c : result.content)
    if (c.is_text() && text::contains(c.text, current)) return;
  if (ToolContent* first = result.first_text()) first->text += "\nNext: " + current;
}

}  // namespace kiv::core
