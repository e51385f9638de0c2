// click, right_click and double_click: a press train at an element (by its
// element token) or at a pixel of a window, and (click only) at a point of
// the desktop.
//
// Background delivery never takes the person's pointer or focus: an element
// is activated through its accessibility action where it has one, a pixel
// is first offered to the accessible under it, and otherwise the press goes
// through the session's own master pointer. Foreground delivery activates
// the exact window under the focus guard and gives the focus back.
#include <cctype>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "actions/background_refusal.hpp"
#include "actions/delivery_paths.hpp"
#include "actions/focus_evidence.hpp"
#include "actions/route_outcome.hpp"
#include "actions/toolkit_pointer_refusal.hpp"
#include "actions/unknown_effect.hpp"
#include "atspi/native/element_ops.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/gestures.hpp"
#include "element/element_value.hpp"
#include "pointer/desktop_wayland.hpp"
#include "pointer/element_bounds.hpp"
#include "pointer/element_press_check.hpp"
#include "pointer/focused_cell.hpp"
#include "atspi/native/hit_test.hpp"
#include "focus/focus_guard.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/screen_lock.hpp"
#include "walk/element_screen_bounds.hpp"
#include "focus/focus_outcome.hpp"
#include "atspi/native/focused_element.hpp"
#include "input/feeder.hpp"
#include "keyboard/key_outcomes.hpp"
#include "input/mpx_actions.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/contract/record.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/capture_admission.hpp"
#include "pointer/animate_cursor.hpp"
#include "pointer/cursor_arrival.hpp"
#include "pointer/point_hit.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/pointer_delivery.hpp"
#include "pointer/wayland_element_step.hpp"
#include "pointer/unmapped_point.hpp"
#include "pointer/window_point_global.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/pointer_scope.hpp"
#include "tools/timed_wheel_step.hpp"
#include "tools/click_step.hpp"
#include "tools/element_prechecks.hpp"
#include "tools/kwin_element_click.hpp"
#include "tools/pointer_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/wayland_delivery.hpp"
#include "tools/window_owner_check.hpp"
#include "tools/x11_ops.hpp"
#include "x11/window_watch.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

using pointer::RequestedMode;
using namespace std::chrono_literals;

enum class Kind { click, right_click, double_click };

std::string_view tool_name(Kind k) {
  switch (k) {
    case Kind::click: return "click";
    case Kind::right_click: return "right_click";
    case Kind::double_click: return "double_click";
  }
  return "click";
}

Json session_property() {
  return Json{{"type", "string"},
              {"description",
               "For multi-call work, prefer a short public session label and repeat it on every call that accepts "
               "it."}};
}

Json typed(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

constexpr const char* kCursorIdText = "Optional multi-cursor instance id. Default: 'default'.";
constexpr const char* kWindowIdText =
    "Window id from list_windows. Required with x/y or element_index; optional with element_token (the token carries "
    "it).";
constexpr const char* kXText =
    "Window-local pixel X of the target window's own get_window_state screenshot (0..screenshot_width). For "
    "get_desktop_state pixels pass scope:\"desktop\" (or coordinate_frame:\"desktop\").";
constexpr const char* kYText =
    "Window-local pixel Y of the target window's own get_window_state screenshot (0..screenshot_height); see x.";
constexpr const char* kFromZoomText =
    "Set true after a zoom call to auto-translate zoom-image pixel coordinates back to full-window space.";

Json element_token_property() {
  Json p = core::element_handle_property_schema();
  return p;
}

}  // namespace

const core::ToolDescriptor& click_definition() {
  static const core::ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = session_property();
    props["cursor_id"] = typed("string", kCursorIdText);
    props["pid"] = typed("integer",
                         "Target process ID. Required unless scope is \"desktop\" or element_token is supplied (the "
                         "token carries the pid).");
    props["window_id"] = typed("integer", kWindowIdText);
    props["x"] = typed("number", kXText);
    props["y"] = typed("number", kYText);
    props["element_token"] = element_token_property();
    props["capture_id"] = typed("string",
                                "Optional one-shot binding to the exact PNG returned by get_window_state or "
                                "get_desktop_state. When present, x/y are interpreted in that capture and admitted "
                                "before native dispatch.");
    props["button"] = Json{{"type", "string"},
                           {"enum", Json::array({"left", "right", "middle"})},
                           {"description",
                            "Mouse button. Default: \"left\" (legacy back-compat). X11: routed via "
                            "ButtonPress/Release with the matching evdev code. Native Wayland: only left-button is "
                            "supported via the virtual-pointer protocol; right/middle return an error."}};
    props["count"] = Json{{"type", "integer"},
                          {"minimum", 1},
                          {"maximum", 3},
                          {"description",
                           "Number of clicks in one press train: 1 (default), 2 = double-click, 3 = triple-click "
                           "(line/paragraph selection). There is no separate triple_click tool \xE2\x80\x94 pass "
                           "count: 3 here."}};
    props["modifier"] = core::modifiers_property_schema();
    props["from_zoom"] = typed("boolean", kFromZoomText);
    props["scope"] = Json{{"type", "string"},
                          {"enum", Json::array({"window", "desktop"})},
                          {"default", "window"},
                          {"description",
                           "Coordinate frame (default \"window\"). Pass \"desktop\" with x,y and no pid/window_id for "
                           "a screen-absolute click in get_desktop_state coordinates."}};
    props["coordinate_frame"] = pointer::coordinate_frame_schema();
    props["delivery_mode"] = pointer::delivery_mode_schema();
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array();
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    const std::string description =
        "Click against a target pid. **Prefer `element_token` over pixel coordinates** \xE2\x80\x94 element_token "
        "works on backgrounded / hidden windows, surfaces a stable handle, and tells you what you're clicking via the "
        "cached AT-SPI element's role + label. Reach for `x, y` only when the target is a canvas / custom-drawn "
        "surface that doesn't appear in the AT-SPI tree.\n\n"
        "Provide either (window_id + x/y) or (pid + element_token). x/y are WINDOW-LOCAL pixels of window_id (the "
        "get_window_state screenshot frame); a point outside the window is refused (point_outside_window) and every "
        "pixel result reports the resolved window_point / screen_point. Background delivery first resolves the "
        "accessible under the point and fires its action (the result says `hit: <role> \"<name>\" action=...`; a "
        "file / list item is selected through its container: `selected: ...`), else presses the real virtual "
        "pointer there. A click that opens a popup menu names it (`popup: {window_id, bounds}`): pass that window_id "
        "to get_window_state to index its items. The token is stale once the next get_window_state of the same "
        "window replaces its snapshot \xE2\x80\x94 re-snapshot every turn before clicking.\n\n"
        "After a zoom call, pass from_zoom=true to auto-translate zoom-image coords back to full-window space.\n\n"
        "`count`: 1 (default), 2 for a double-click, 3 for a triple-click (selects a line / paragraph in editors) "
        "\xE2\x80\x94 one press train with real double-click cadence, in background and foreground alike; there is "
        "no separate triple_click tool.\n\n"
        "button: \"left\" (default), \"right\", or \"middle\". Defaults to left so the field is fully back-compat. "
        "X11: routes through XSendEvent ButtonPress/Release with the matching button code. Native Wayland: only "
        "left-button is supported via the virtual-pointer protocol \xE2\x80\x94 right/middle return an error rather "
        "than silently degrading to left. `modifier` holds ctrl/shift/alt/super for the click on X11. Native Wayland "
        "refuses modified pointer clicks until its input protocol can carry keyboard modifier state.";
    return make_descriptor("click", description, std::move(schema), Hints{false, true, false, true});
  }();
  return d;
}

namespace {

Json twin_schema(bool with_modifier) {
  Json props = Json::object();
  props["session"] = session_property();
  props["cursor_id"] = typed("string", kCursorIdText);
  props["pid"] = typed("integer", "Target process ID. Optional with element_token (the token carries the pid).");
  props["window_id"] = typed("integer", kWindowIdText);
  props["x"] = typed("number", kXText);
  props["y"] = typed("number", kYText);
  props["coordinate_frame"] = pointer::coordinate_frame_schema();
  props["element_token"] = element_token_property();
  if (with_modifier) props["modifier"] = core::modifiers_property_schema();
  props["from_zoom"] = typed("boolean", kFromZoomText);
  props["delivery_mode"] = pointer::delivery_mode_schema();
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array();
  schema["properties"] = std::move(props);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace

const core::ToolDescriptor& right_click_definition() {
  static const core::ToolDescriptor d = make_descriptor(
      "right_click",
      "Right-click at (x,y) or an element_token (AT-SPI bounds). Background delivery on X11 sends real button events "
      "from the session's virtual master pointer (path mpx_pointer); a point covered by another application's window "
      "is refused (target_occluded), one covered by this app's own dialog is retargeted to it (retargeted_to), one "
      "outside the window is refused (point_outside_window; x/y are window-local pixels, the result reports "
      "window_point / screen_point). No focus steal. When a context menu opens, the result names it (`popup: "
      "{window_id, bounds, title}`): call get_window_state(pid, window_id=<that id>) to index its menu items and "
      "click them by element_token. Provide either (window_id + x/y) or (pid + element_token). After a zoom call, "
      "pass from_zoom=true to auto-translate zoom-image coords.",
      twin_schema(true), Hints{false, true, false, true});
  return d;
}

const core::ToolDescriptor& double_click_definition() {
  static const core::ToolDescriptor d = make_descriptor(
      "double_click",
      "Double-click at (x,y) or an element_token (AT-SPI bounds). Background delivery on X11 sends real button events "
      "from the session's virtual master pointer (path mpx_pointer); a point covered by another application's window "
      "is refused (target_occluded), one covered by this app's own dialog is retargeted to it (retargeted_to). No "
      "focus steal. Provide either (window_id + x/y) or (pid + element_token). After a zoom call, pass "
      "from_zoom=true to auto-translate zoom-image coords.",
      twin_schema(false), Hints{false, true, false, true});
  return d;
}

namespace {

bool present_not_null(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

std::optional<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string delivery_word(RequestedMode mode) { return mode == RequestedMode::foreground ? "foreground" : "background"; }

core::ToolResult with_evidence(core::ToolResult r, Json evidence) {
  r.set_structured(std::move(evidence));
  return r;
}

// Adds the focus facts of a foreground run to a finished result.
core::ToolResult attach_focus_outcome(core::ToolResult r, const std::optional<focus::FocusOutcome>& outcome) {
  if (!outcome) return r;
  auto text = focus::describe_focus_changes(*outcome);
  if (!text.empty()) r.content.push_back(core::ToolContent::text_item(text));
  Json s = r.structured_json() ? *r.structured_json() : Json::object();
  Json report = focus::focus_outcome_report(*outcome);
  if (report.is_object()) {
    for (auto it = report.begin(); it != report.end(); ++it) s[it.key()] = it.value();
  }
  r.set_structured(std::move(s));
  return r;
}

struct Road {
  Kind kind = Kind::click;
  std::shared_ptr<core::PlatformToolContext> context;
  Json args;
  std::string cursor_key;
  std::vector<std::string> modifiers;
  std::uint32_t pid = 0;
  RequestedMode mode = RequestedMode::unspecified;
  std::uint64_t count = 1;
  std::uint8_t button = 1;
  std::optional<std::string> capture_id;
  std::optional<std::uint64_t> window_id;
};

// The deadline of one click road: a 12 s action scope opened before the
// road's first read of the X server and shared by every read and the press
// after it. Each of them runs raced against it, so a wedged server ends the
// call at the deadline with the foreground_timeout sentence (the scope's
// sockets shut), and input the abandoned work would still send is refused
// by the scope's send gate.
struct RoadDeadline {
  explicit RoadDeadline(std::string name) : label(std::move(name)), step(label) {}
  std::string label;
  ScopedStep step;
};

// One blocking step of a road (`work` returns Result<T>) raced against the
// road's deadline. None when the task itself stopped (its text goes to
// `failure`); a fault the work throws becomes a "Task error: ..." failure.
// Not a coroutine, so `work` is never copied into a frame.
template <class T, class F>
Task<std::optional<Result<T>>> road_step(const RoadDeadline& road, F work, std::string* failure = nullptr) {
  auto body = [work = std::move(work)](const std::shared_ptr<session::ActionContext>&) -> Result<T> { return work(); };
  return raced_wheel_step<T>(road.step, road.label,
                             std::chrono::duration_cast<std::chrono::milliseconds>(kPointerStepBudget),
                             std::move(body), failure);
}

// A step's failure once the road's deadline has passed: the foreground_timeout
// outcome; none for any other failure.
std::optional<core::ToolResult> road_timeout(const RoadDeadline& road, const Error& e) {
  const auto& scope = *road.step.scope();
  if (e.kind() != ErrorKind::foreground_timeout && !scope.expired() && !scope.cancelled()) return std::nullopt;
  return pointer::outcome_from_input_error(road.step.translate(e));
}

// A fault the work threw, which the race reports as a failure of the step.
bool thrown_fault(const Error& e) { return e.message().rfind("Task error: ", 0) == 0; }

// The delivery of one press train on the blocking pool inside the road's
// scope, raced against its deadline; that deadline turns into the
// foreground_timeout text.
using DeliverClick = Result<pointer::ClickDelivery> (*)(const pointer::ClickRequest&);

// A non-empty `context` names the step in a failure's text; the time-outs
// and foreground refusals keep their own words.
Task<std::variant<pointer::ClickDelivery, core::ToolResult>> run_delivery(
    const RoadDeadline& road, const pointer::ClickRequest& request, const std::string& context = {},
    DeliverClick deliver = &pointer::deliver_window_click) {
  std::string failure;
  auto job = [request, deliver] { return deliver(request); };
  auto raced = road_step<pointer::ClickDelivery>(road, job, &failure);
  auto done = co_await std::move(raced);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done) {
    if (thrown_fault((*done).error())) co_return core::error_result_from_string((*done).error().message());
    Error e = road.step.translate((*done).error());
    if (!context.empty() && e.message().rfind("foreground_", 0) != 0)
      e = Error(context + ": " + e.message(), e.kind());
    co_return pointer::outcome_from_input_error(e);
  }
  co_return std::move(**done);
}

// The focused table cell after a press, read on the blocking pool.
Task<core::ToolResult> add_focused_cell(core::ToolResult result, std::uint32_t pid) {
  if (result.error()) co_return result;
  auto shared = std::make_shared<core::ToolResult>(std::move(result));
  auto job = [shared, pid] { return pointer::focused_cell_evidence(*shared, pid); };
  auto added = co_await run_blocking<core::ToolResult>(job);
  if (!added) co_return std::move(*shared);
  co_return std::move(*added);
}

// The structured record of a foreground element click: the path, where the
// focus went and, when a window change the press caused was seen, the
// confirmed effect.
Json foreground_click_evidence(const std::string& path, const std::optional<focus::GuardedOutcome>& guarded) {
  Json s = Json::object();
  s["path"] = path;
  s["verified"] = false;
  s["delivery_mode"] = "foreground";
  s["effect"] = "unverifiable";
  s["focus_after"] = guarded ? keyboard::foreground_evidence(s, *guarded) : std::string("unknown");
  return s;
}

// "; <window change>." when the evidence confirms the press, else the
// unverified sentence.
std::string verification_clause(const Json& evidence, const std::optional<focus::GuardedOutcome>& guarded) {
  if (evidence.value("effect", "") == "confirmed" && guarded && guarded->window_change &&
      guarded->window_change->description)
    return "; " + *guarded->window_change->description + ".";
  return "; not verified \xE2\x80\x94 confirm with a screenshot.";
}

std::string menu_clause(const std::optional<std::uint32_t>& menu_pid) {
  if (!menu_pid) return {};
  return " The target was left focused because a menu is open (a new popup of pid " + std::to_string(*menu_pid) +
         "); giving the focus back would close it.";
}

// The foreground press of an element on X11: its centre is proven usable
// (showing, inside its window or a popup of its own process) and owned by
// the element (the application is asked what lies under it), then pressed
// with the real pointer under the focus guard. An element without usable
// bounds gets its accessibility action with the window activated, for a
// plain left click only.
Task<core::ToolResult> foreground_element_action(const Road& road, const core::ResolvedElement& element,
                                                 const pointer::PressBounds& bounds) {
  const std::uint64_t row = element.row;
  const std::string& reason = bounds.reason;
  if (!bounds.activation_window) co_return pointer::no_window_to_activate_refusal(row, road.pid, reason);
  if (!element.element.accessible || road.button != 1 || road.count != 1 || !road.modifiers.empty())
    co_return pointer::no_action_form_refusal(row, road.pid, reason, road.button, road.count, road.modifiers);
  const std::uint64_t window = *bounds.activation_window;
  pointer::send_agent_cursor_update(road.cursor_key, pointer::WindowUpdate{window});
  const atspi::AtspiObjectRef aref{element.element.accessible->bus_name, element.element.accessible->object_path};
  const std::uint32_t pid = road.pid;
  const RoadDeadline deadline("foreground element action");
  using Acted = std::pair<atspi::CachedActionOutcome, focus::GuardedOutcome>;
  auto job = [aref, pid, window]() -> Result<Acted> {
    focus::GuardOptions options;
    options.probe.expected_pid = pid;
    auto before = std::make_shared<x11::WindowSnapshot>();
    auto watch = x11::x11_window_watch(before, pid, static_cast<std::uint32_t>(window));
    options.watch = std::move(watch.watch);
    options.describe = std::move(watch.describe);
    return focus::run_with_focus_guard<atspi::CachedActionOutcome>(
        {static_cast<std::int32_t>(pid), window}, options, [&] {
          *before = x11::snapshot_target_windows(pid);
          return atspi::perform_action(aref);
        });
  };
  std::string failure;
  auto acting = road_step<Acted>(deadline, job, &failure);
  auto done = co_await std::move(acting);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done && thrown_fault((*done).error())) co_return core::error_result_from_string((*done).error().message());
  if (!*done) {
    const Error e = deadline.step.translate((*done).error());
    const std::string where = "element [" + std::to_string(row) + "] (pid " + std::to_string(pid) + ")";
    if (e.kind() == ErrorKind::input_may_have_landed)
      co_return pointer::action_sent_unknown_result(where, e.message(), RequestedMode::foreground);
    if (e.kind() == ErrorKind::cached_element_gone) {
      auto r = core::error_result_from_string("click: stale_element_token: observed AT-SPI object [" +
                                              std::to_string(row) + "] is no longer present (" + e.message() +
                                              "); re-snapshot with get_window_state");
      r.set_structured(Json{{"code", "stale_element_token"}, {"effect", "none"}});
      co_return r;
    }
    if (e.message().rfind("foreground_timeout", 0) == 0 || e.message().rfind("foreground_unavailable", 0) == 0)
      co_return pointer::outcome_from_input_error(e);
    co_return pointer::action_fallback_failed_refusal(row, pid, reason, e.message());
  }
  const atspi::CachedActionOutcome& acted = (*done)->first;
  const focus::GuardedOutcome& guarded = (*done)->second;
  Json s = foreground_click_evidence("ax_fg", guarded);
  const std::string focus_after = s["focus_after"].get<std::string>();
  s["ax_action"] = acted.action;
  s["bounds_reason"] = reason;
  if (acted.suspected_noop) {
    s["effect"] = "suspected_noop";
    s["escalation"] = pointer::non_ax_surface_escalation();
  } else if (acted.not_acknowledged) {
    s["effect"] = "unverifiable";
    s["verified"] = false;
    s["note"] = "no acknowledgement received for the doAction call within the AT-SPI timeout; its effect is unknown";
  }
  std::string change = " Not verified \xE2\x80\x94 confirm with a screenshot.";
  if (guarded.window_change && guarded.window_change->description)
    change = " " + *guarded.window_change->description + ".";
  std::optional<std::uint32_t> menu_pid;
  if (guarded.focus && guarded.focus->grab_held_by && !guarded.focus->focus_restored)
    menu_pid = guarded.focus->grab_held_by;
  std::string text = "Clicked element [" + std::to_string(row) + "] (pid " + std::to_string(pid) +
                     ") through its AT-SPI action \"" + acted.action +
                     "\" with the window activated (delivery_mode=foreground, path=ax_fg, focus_after=" + focus_after +
                     "): the element had no usable on-screen bounds (" + reason + "), so no pointer was moved." +
                     change + menu_clause(menu_pid);
  if (guarded.restore_warning) text += " " + *guarded.restore_warning;
  co_return attach_focus_outcome(with_evidence(core::text_result(std::move(text)), std::move(s)), guarded.focus);
}

Task<core::ToolResult> foreground_element_click(const Road& road, const core::ResolvedElement& element,
                                                const std::optional<pointer::ElementPlacement>& placement) {
  const std::uint64_t row = element.row;
  const std::uint32_t pid = road.pid;
  pointer::PressPlacement where;
  if (element.window_id != 0) where.token_window = element.window_id;
  if (placement && element.window_id != 0) {
    where.placed = true;
    where.window = element.window_id;
    where.centre = {placement->screen.x + placement->screen.width / 2.0,
                    placement->screen.y + placement->screen.height / 2.0};
  }
  const core::CachedElement cached = element.element;
  // The press's reads of the window run against its deadline.
  const RoadDeadline deadline("foreground element click");
  auto check_job = [where, cached, pid]() -> Result<pointer::PressBounds> {
    return pointer::check_press_bounds(where, cached, pid);
  };
  auto checking = road_step<pointer::PressBounds>(deadline, check_job);
  auto checked = co_await std::move(checking);
  if (checked && !*checked) {
    if (auto late = road_timeout(deadline, (*checked).error())) co_return std::move(*late);
  }
  if (!checked || !*checked)
    co_return core::error_result_from_string("Task error: the element's placement check did not complete");
  const pointer::PressBounds bounds = **checked;
  if (!bounds.usable) {
    auto r = co_await foreground_element_action(road, element, bounds);
    co_return r;
  }

  std::int32_t px = pointer::round_pixel(bounds.centre.first), py = pointer::round_pixel(bounds.centre.second);
  std::optional<std::string> redirect;
  if (cached.accessible) {
    const atspi::AtspiObjectRef aref{cached.accessible->bus_name, cached.accessible->object_path};
    const std::uint64_t window = bounds.window;
    auto hit_job = [aref, window, pid, px, py]() -> Result<atspi::HitVerdict> {
      return atspi::hit_test_element(aref, window, pid, px, py);
    };
    // A check that cannot run leaves the centre as the press point.
    auto testing = road_step<atspi::HitVerdict>(deadline, hit_job);
    auto tested = co_await std::move(testing);
    if (tested && !*tested) {
      if (auto late = road_timeout(deadline, (*tested).error())) co_return std::move(*late);
    }
    if (tested && *tested) {
      const atspi::HitVerdict& verdict = **tested;
      if (auto* miss = std::get_if<atspi::Miss>(&verdict))
        co_return pointer::point_owned_refusal(row, pid, px, py,
                                               pointer::owner_description(miss->deepest.role, miss->deepest.name));
      if (auto* moved = std::get_if<atspi::Redirect>(&verdict)) {
        redirect = "redirected the press to " + pointer::owner_description(moved->item.role, moved->item.name);
        px = moved->x;
        py = moved->y;
      }
    }
  }

  pointer::send_agent_cursor_update(road.cursor_key, pointer::WindowUpdate{bounds.window});
  pointer::move_agent_cursor_to(road.cursor_key, {double(px), double(py)});

  const std::uint64_t window = bounds.window;
  auto origin_job = [window] { return pointer::window_point_to_screen(window, {0, 0}); };
  auto reading = road_step<std::pair<std::int32_t, std::int32_t>>(deadline, origin_job);
  auto origin = co_await std::move(reading);
  if (!origin || (!*origin && thrown_fault((*origin).error())))
    co_return core::error_result_from_string("Task error: the press window could not be read");
  if (!*origin) co_return pointer::outcome_from_input_error(deadline.step.translate((*origin).error()));
  pointer::ClickRequest request;
  request.session_key = road.cursor_key;
  request.pid = pid;
  request.window = window;
  request.window_point = {px - (*origin)->first, py - (*origin)->second};
  request.button = road.button;
  request.count = road.count;
  request.modifiers = road.modifiers;
  request.mode = RequestedMode::foreground;
  request.try_accessible = false;
  auto delivered = co_await run_delivery(deadline, request);
  if (auto* refused = std::get_if<core::ToolResult>(&delivered)) co_return std::move(*refused);
  auto& d = std::get<pointer::ClickDelivery>(delivered);
  Json evidence = foreground_click_evidence(d.route, d.guarded);
  std::string text = "Clicked element [" + std::to_string(row) + "] (pid " + std::to_string(pid) +
                     ") with a real pointer click (delivery_mode=foreground, focus_after=" +
                     evidence["focus_after"].get<std::string>() + ")" + verification_clause(evidence, d.guarded);
  if (redirect) text += " (" + *redirect + ").";
  text += menu_clause(d.outcome.menu_open);
  if (d.restore_warning) text += " " + *d.restore_warning;
  auto result = attach_focus_outcome(with_evidence(core::text_result(std::move(text)), std::move(evidence)), d.focus);
  auto cell_task = add_focused_cell(std::move(result), pid);
  auto with_cell = co_await std::move(cell_task);
  co_return pointer::window_point_result(std::move(with_cell), request.window_point,
                                         d.screen_point.value_or(std::make_pair(px, py)));
}

// An accessibility activation on native Hyprland whose outcome could not be
// read: the element may have been activated.
core::ToolResult activation_unknown_result(std::uint64_t row, std::uint32_t pid) {
  return actions::click_activation_unknown_outcome(row, pid);
}

// The element's centre in its Hyprland window's own pixels: its frame as the
// session proves it (the compositor's window origin), less that origin.
Result<std::pair<double, double>> hyprland_element_window_point(const core::CachedElement& element, std::uint32_t pid,
                                                                std::uint64_t window) {
  if (!element.accessible) return fail("the element has no accessibility address");
  const atspi::AtspiObjectRef aref{element.accessible->bus_name, element.accessible->object_path};
  if (element.in_web_document) {
    // A page's element: its frame in the browser window, the document's
    // offset where another process renders the page, the client's origin.
    auto placed = pointer::web_element_placement(aref, window, pid);
    if (!placed) return fail(placed.error());
    const auto& b = placed->screen;
    return std::make_pair(b.x + b.width / 2.0 - placed->origin.first, b.y + b.height / 2.0 - placed->origin.second);
  }
  auto frame = walk::cached_element_bounds(aref, pid, window, element.in_web_document);
  if (!frame) return fail(frame.error());
  auto origin = lane::session_window_origin(window);
  if (!origin) return fail("window " + std::to_string(window) + " is not in the compositor's window list");
  return std::make_pair(frame->x + frame->width / 2.0 - origin->first, frame->y + frame->height / 2.0 - origin->second);
}

// Element clicks through the compositor input plug-in: the foreground lane
// on native Hyprland, or the session's isolated lane in the background.
Task<core::ToolResult> hyprland_element_pointer_click(const Road& road, const core::ResolvedElement& element,
                                                      bool foreground) {
  const std::string exact = "an exact window_id or window-bound element token is required";
  auto refuse = [foreground](const std::string& why) {
    return foreground ? actions::unsupported_operation_outcome(why) : actions::route_refusal_outcome(why);
  };
  if (!road.modifiers.empty())
    co_return foreground ? actions::unsupported_operation_outcome("modified clicks are unsupported")
                         : actions::route_refusal_outcome(
                               "modified element clicks are unavailable on native Wayland: isolated input does not "
                               "carry pointer modifier state");
  if (element.window_id == 0) co_return refuse(exact);
  const core::CachedElement cached = element.element;
  const std::uint32_t pid = road.pid;
  const std::uint64_t window = element.window_id;
  auto point_job = [cached, pid, window] { return hyprland_element_window_point(cached, pid, window); };
  auto point = co_await run_blocking<Result<std::pair<double, double>>>(point_job);
  if (!point || !*point) co_return refuse("could not resolve exact element coordinates");
  pointer::send_agent_cursor_update(road.cursor_key, pointer::WindowUpdate{window});
  lane::IsolatedInputAction click;
  click.kind = lane::IsolatedInputAction::Kind::click;
  click.x = pointer::round_pixel((*point)->first);
  click.y = pointer::round_pixel((*point)->second);
  click.count = road.count;
  click.button = road.button;
  // Named before the co_await: g++ 12 destroys by-value temporaries of a
  // co_await expression twice.
  auto task = foreground ? lane::dispatch_hyprland_plugin_action(click, road.args, window, pid)
                         : lane::dispatch_admitted_action(click, road.args, window, pid);
  auto r = co_await std::move(task);
  co_return r;
}

Task<core::ToolResult> element_road(const Road& road, const core::ResolvedElement& element) {
  const auto name = tool_name(road.kind);
  const std::uint64_t row = element.row;
  const core::AccessibleRef ref = *element.element.accessible;
  const std::uint64_t window = element.window_id;
  const std::uint32_t owner = road.pid;
  const bool in_web_document = element.element.in_web_document;
  auto place_job = [ref, window, owner, in_web_document] {
    return pointer::element_placement(ref, window, owner, in_web_document);
  };
  // A right or double click runs against its press's deadline from its
  // first read on, the placement included; a click's placement has a limit
  // of its own, and its press's deadline starts after it.
  std::optional<RoadDeadline> road_deadline;
  std::optional<Result<pointer::ElementPlacement>> placed;
  if (road.kind != Kind::click) {
    road_deadline.emplace(std::string(name));
    auto placing = road_step<pointer::ElementPlacement>(*road_deadline, place_job);
    placed = co_await std::move(placing);
    if (placed && !*placed) {
      if (auto late = road_timeout(*road_deadline, (*placed).error())) co_return std::move(*late);
    }
  } else {
    // A placement that does not come in time is dropped like any other miss.
    auto placing = click_step_timeout<pointer::ElementPlacement>("element placement", place_job);
    placed = co_await std::move(placing);
  }
  std::optional<pointer::ElementPlacement> placement;
  std::string placement_failure;
  if (placed && *placed) placement = **placed;
  else if (placed && (*placed).error().kind() == ErrorKind::window_membership_unproven)
    co_return actions::window_scope_unproven_refusal(name, element.window_id, (*placed).error().message());
  else if (placed) placement_failure = (*placed).error().message();

  const bool foreground = road.mode == RequestedMode::foreground;
  if (foreground && road.kind == Kind::click && !session::cached_wayland_session().native()) {
    auto r = co_await foreground_element_click(road, element, placement);
    co_return r;
  }
  const bool hyprland_foreground = actions::native_hyprland_session(road.mode);
  const bool plugin_lane = !foreground && lane::hyprland_input_plugin_enabled();
  if (hyprland_foreground && element.window_id == 0)
    co_return actions::unsupported_operation_outcome("an exact window_id or window-bound element token is required");
  // The agent cursor glides to the element's centre; a right or double
  // click's glides only once its point is known to lie in its window.
  auto glide = [&road, &element, &placement] {
    if (!placement) return;
    pointer::send_agent_cursor_update(road.cursor_key, pointer::WindowUpdate{element.window_id});
    pointer::move_agent_cursor_to(road.cursor_key,
                                  {placement->screen.x + placement->screen.width / 2.0,
                                   placement->screen.y + placement->screen.height / 2.0});
  };
  if (road.kind == Kind::click) glide();

  // Only a background click asks whether a real pointer reaches the window;
  // the X server's answer is raced against a deadline of its own.
  bool real_pointer = false;
  if (road.kind == Kind::click && !foreground) {
    const RoadDeadline deadline("element click");
    auto route_job = []() -> Result<bool> { return input::uinput_route_usable() || input::background_route_usable(); };
    std::string failure;
    auto asking = road_step<bool>(deadline, route_job, &failure);
    auto asked = co_await std::move(asking);
    if (!asked) co_return core::error_result_from_string("Task error: " + failure);
    if (!*asked) {
      if (auto late = road_timeout(deadline, (*asked).error())) co_return std::move(*late);
      co_return core::error_result_from_string((*asked).error().message());
    }
    real_pointer = **asked;
  }
  bool pointer_first = road.kind != Kind::click;
  // On native Wayland (without the plug-in's isolated lane) no pointer
  // reaches an unfocused window: the element's accessibility action is tried.
  const bool value_input = pointer::is_value_input_role(element.element.role) &&
                           (plugin_lane || !session::cached_wayland_session().native());
  if (road.kind == Kind::click && !foreground) {
    if (value_input) {
      // The plug-in's isolated lane is a real pointer for this window.
      if (!real_pointer && !plugin_lane) {
        if (auto refusal = actions::chromium_background_refusal(road.pid, road.mode)) co_return *refusal;
        co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
      }
      pointer_first = true;
    } else if (pointer::is_menu_role(element.element.role) && real_pointer &&
               (plugin_lane || !session::cached_wayland_session().native())) {
      // A showing menu is pressed with a pointer that reaches its window; on
      // native Wayland, where none does, it takes its accessibility action.
      atspi::AtspiObjectRef aref{ref.bus_name, ref.object_path};
      auto showing_job = [aref] { return element::element_showing(aref); };
      auto showing = co_await run_blocking<Result<bool>>(showing_job);
      pointer_first = !showing || !*showing || **showing;
    }
  }

  // The accessibility action: no pointer, no focus taken.
  // In the foreground the element is pressed with the real pointer under the
  // focus guard, so the click is the one a person would make.
  const bool action_applies =
      !foreground || (hyprland_foreground && road.button == 1 && road.count == 1);
  if (road.kind == Kind::click && !pointer_first && road.modifiers.empty() && action_applies) {
    atspi::AtspiObjectRef aref{ref.bus_name, ref.object_path};
    auto act_job = [aref] {
      input::PersonFocusKeeper person;
      person.save();
      auto r = atspi::perform_action(aref);
      person.give_back();
      return r;
    };
    auto acted = co_await click_step_timeout<atspi::CachedActionOutcome>("background element action", act_job);
    if (acted && *acted) {
      Json s = Json::object();
      s["path"] = std::string(actions::path::ax);
      s["verified"] = false;
      s["effect"] = (*acted)->suspected_noop ? "suspected_noop" : "unverifiable";
      if ((*acted)->suspected_noop) s["escalation"] = pointer::non_ax_surface_escalation();
      else if ((*acted)->not_acknowledged)
        s["note"] = "no acknowledgement received for the doAction call within the AT-SPI timeout; its effect is unknown";
      co_return with_evidence(
          core::text_result("Clicked element [" + std::to_string(row) + "] (pid " + std::to_string(road.pid) + ")."),
          std::move(s));
    }
    const Error* e = acted ? &(*acted).error() : nullptr;
    switch (element_action_failure(e, hyprland_foreground)) {
      case ElementActionFailure::stale_token: {
        Json s = Json::object();
        s["code"] = "stale_element_token";
        s["effect"] = "none";
        auto r = core::error_result_from_string(
            "AT-SPI element click failed: stale_element_token: observed AT-SPI object [" + std::to_string(row) +
            "] is no longer present (" + e->message() + "); re-snapshot with get_window_state");
        r.set_structured(std::move(s));
        co_return r;
      }
      case ElementActionFailure::activation_unknown:
        co_return activation_unknown_result(row, road.pid);
      case ElementActionFailure::sent_unknown:
        co_return pointer::action_sent_unknown_result(
            "element [" + std::to_string(row) + "] (pid " + std::to_string(road.pid) + ")", e->message());
      case ElementActionFailure::timed_out:
        co_return pointer::atspi_action_timeout_result(row);
      case ElementActionFailure::pointer_route:
        // Anything else, the task's own failure included: the pointer takes over.
        break;
    }
  }

  if (hyprland_foreground || plugin_lane) {
    if (road.kind != Kind::click) glide();
    auto r = co_await hyprland_element_pointer_click(road, element, hyprland_foreground);
    co_return r;
  }

  if (auto refusal = actions::chromium_background_refusal(road.pid, road.mode)) co_return *refusal;
  {
    // KWin binds pointer input to one window only through libei: an element
    // there gets no pointer press, whatever its placement.
    auto kwin = kwin_element_pointer_refusal(road.kind == Kind::click, std::string(name), road.pid, element.window_id,
                                             road.mode);
    auto refused = co_await std::move(kwin);
    if (refused) co_return std::move(*refused);
  }
  const bool native = session::cached_wayland_session().native();
  // The compositor's pointer route holds no keys: a modified press is
  // refused before anything is sent.
  if (native && !road.modifiers.empty())
    co_return pointer::outcome_from_input_error(
        Error("AT-SPI element click failed: " + std::string(pointer::kModifiedElementClickOnWayland), ErrorKind::plain));
  if (!placement && native) {
    co_return pointer::outcome_from_input_error(
        Error("AT-SPI element click failed: element screen bounds unavailable" +
                  (placement_failure.empty() ? std::string() : " (" + placement_failure + ")"),
              ErrorKind::plain));
  }
  if (!placement) {
    const std::string context = road.kind == Kind::click ? "AT-SPI element click failed" : "AT-SPI bounds failed";
    co_return pointer::outcome_from_input_error(
        Error(context + ": element bounds unavailable: the element reports no usable frame", ErrorKind::plain));
  }
  // From the first read of the window on, the road runs against its press's
  // deadline.
  if (!road_deadline) road_deadline.emplace("element click");
  const RoadDeadline& deadline = *road_deadline;
  // Toolkits sometimes report extents that put the element outside its own
  // window; a press there would land on something else.
  if (native) {
    const std::uint32_t pid = road.pid;
    const std::uint64_t target_window = element.window_id;
    using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    auto size_job = [pid, target_window]() -> Result<Size> {
      return pointer::wayland_window_content_size(pid, target_window);
    };
    auto sizing = road_step<Size>(deadline, size_job);
    auto size = co_await std::move(sizing);
    if (size && !*size) {
      if (auto late = road_timeout(deadline, (*size).error())) co_return std::move(*late);
    }
    if (size && *size && **size) {
      if (auto unusable = pointer::check_element_window_point(row, placement->window_center, (**size)->first,
                                                              (**size)->second))
        co_return pointer::element_bounds_unusable_result(*unusable);
    }
  } else {
    const std::uint64_t target_window = element.window_id;
    using Frame = std::optional<x11::Rect>;
    auto size_job = [target_window]() -> Result<Frame> { return x11::x11_window_position(target_window); };
    auto sizing = road_step<Frame>(deadline, size_job);
    auto size = co_await std::move(sizing);
    if (size && !*size) {
      if (auto late = road_timeout(deadline, (*size).error())) co_return std::move(*late);
    }
    const Frame frame = size && *size ? **size : std::nullopt;
    if (frame && road.kind != Kind::click) {
      // Right and double clicks refuse with the bounds step's own failure.
      if (auto outside = element_point_outside_x11_window(target_window, placement->window_center, *frame))
        co_return pointer::outcome_from_input_error(*outside);
    } else if (frame) {
      if (auto unusable = pointer::check_element_window_point(
              row, placement->window_center, static_cast<std::uint32_t>(frame->width),
              static_cast<std::uint32_t>(frame->height)))
        co_return pointer::element_bounds_unusable_result(*unusable);
    }
  }
  if (road.kind != Kind::click) glide();
  pointer::ClickRequest request;
  request.session_key = road.cursor_key;
  request.pid = road.pid;
  request.window = element.window_id;
  request.window_point = {pointer::truncate_pixel(placement->window_center.first),
                          pointer::truncate_pixel(placement->window_center.second)};
  request.button = road.button;
  request.count = road.count;
  request.modifiers = road.modifiers;
  request.mode = road.mode;
  request.try_accessible = false;
  // On native Wayland the press takes the window pixel click's compositor
  // route.
  const DeliverClick deliver = native ? &pointer::wayland_element_click : &pointer::deliver_window_click;
  const std::string failed_context = road.kind == Kind::click ? "AT-SPI element click failed" : "";
  auto delivered = co_await run_delivery(deadline, request, failed_context, deliver);
  if (auto* refused = std::get_if<core::ToolResult>(&delivered)) co_return std::move(*refused);
  auto& d = std::get<pointer::ClickDelivery>(delivered);
  if (d.route == actions::path::background_unavailable_pointer || d.route == actions::path::background_unavailable)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  const std::string word = delivery_word(road.mode);
  const std::string sentence = pointer::pointer_click_result_text(d.outcome, word);
  std::string text;
  switch (road.kind) {
    case Kind::click:
      text = "Clicked element [" + std::to_string(row) + "] (pid " + std::to_string(road.pid) +
             ") with a real pointer click " + sentence;
      break;
    case Kind::right_click: text = "Right-clicked element [" + std::to_string(row) + "] " + sentence; break;
    case Kind::double_click: text = "Double-clicked element [" + std::to_string(row) + "] " + sentence; break;
  }
  if (d.restore_warning) text += " " + *d.restore_warning;
  Json evidence = pointer::pointer_click_evidence(d.outcome, word);
  if (native && d.screen_point) evidence["screen_point"] = Json::array({d.screen_point->first, d.screen_point->second});
  auto result = with_evidence(core::text_result(std::move(text)), std::move(evidence));
  auto cell_task = add_focused_cell(attach_focus_outcome(std::move(result), d.focus), road.pid);
  auto with_cell = co_await std::move(cell_task);
  co_return with_cell;
}

Task<core::ToolResult> desktop_click(const Road& road) {
  auto count_arg = road.args.find("count");
  std::uint64_t count = 1;
  if (count_arg != road.args.end() && !count_arg->is_null()) {
    auto n = non_negative_integer(*count_arg);
    if (!n) co_return core::invalid_arguments_result("click", "invalid type for count, expected u64");
    if (*n == 0) co_return pointer::refusal("click.count must be at least 1.", "invalid_arguments");
    count = std::min<std::uint64_t>(*n, 3);
  }
  // Native Wayland: the driver's virtual pointer, at a point the layout
  // places on a powered output.
  const bool native = session::cached_wayland_session().native();
  double x = core::arg_f64_or(road.args, "x", 0), y = core::arg_f64_or(road.args, "y", 0);
  // Never into a locked session; asked before the capture binding, which
  // spends the capture. The same step learns where the desktop frame starts
  // on the compositor's screen.
  actions::FrameOrigin origin;
  {
    auto input_job = []() -> Result<actions::FrameOrigin> {
      if (auto refusal = focus::check_screen_lock(2, std::string("desktop input addresses no window")))
        return fail(*refusal);
      return actions::desktop_frame_origin();
    };
    std::string step_failure;
    auto checked = co_await run_blocking<Result<actions::FrameOrigin>>(input_job, &step_failure);
    if (!checked) co_return core::error_result_from_string("task error: " + step_failure);
    if (!*checked) co_return core::error_result_from_string("desktop-scope click failed: " + (*checked).error().message());
    origin = **checked;
  }
  if (road.capture_id) {
    auto registry = road.context ? road.context->captures : nullptr;
    if (!registry) co_return pointer::capture_refusal({"capture_action_refused", "capture binding is invalid"});
    pointer::CaptureTargetRef target;
    target.desktop = true;
    auto args = road.args;
    auto id = *road.capture_id;
    auto admit_job = [registry, args, id, target, x, y] {
      return pointer::admit_capture_point(*registry, args, id, target, x, y, false);
    };
    auto admitted =
        co_await run_blocking<Expected<std::pair<double, double>, pointer::CaptureAdmissionError>>(admit_job);
    if (!admitted) co_return core::error_result_from_string("task error: capture admission did not complete");
    if (!*admitted) co_return pointer::capture_refusal((*admitted).error());
    x = (*admitted)->first;
    y = (*admitted)->second;
  }
  // The desktop point names pixels of the desktop capture; input goes to
  // the screen point under it.
  const std::int32_t dx = pointer::round_pixel(x), dy = pointer::round_pixel(y);
  const auto on_screen = actions::desktop_point_to_screen(origin, dx, dy);
  const std::int32_t sx = on_screen.first, sy = on_screen.second;
  // The agent cursor goes first. Where an overlay draws it on native
  // Wayland, the click waits until the drawn cursor is there; otherwise the
  // cursor glides to the point.
  const pointer::ScreenPoint screen{double(sx), double(sy)};
  const auto overlay = pointer::wayland_cursor_overlay();
  if (pointer::cursor_arrival_wait_applies(overlay, native, road.cursor_key)) {
    auto arriving = pointer::cursor_arrival_step(overlay, road.cursor_key, screen);
    auto not_arrived = co_await std::move(arriving);
    if (not_arrived) co_return core::error_result_from_string("desktop-scope click failed: " + *not_arrived);
  } else {
    auto gliding = pointer::move_agent_cursor_step(road.cursor_key, screen);
    co_await std::move(gliding);
  }
  ScopedStep step("desktop click");
  auto mods = road.modifiers;
  auto button = road.button;
  std::string failure;
  auto work = [sx, sy, button, count, mods, native](const std::shared_ptr<session::ActionContext>&) -> Result<Done> {
    // Never inside another action's guarded foreground run: the press lands
    // wherever the real pointer is.
    auto lock = focus::acquire_interaction_lock();
    if (!lock) return fail(lock.error());
    if (native)
      return pointer::wayland_desktop_click({sx, sy}, button, static_cast<std::uint32_t>(count), mods);
    return pointer::xtest_click_at(sx, sy, button, count, mods);
  };
  // Raced against the scope's deadline: a wedged X server or compositor
  // answers at the deadline, its sockets shut, and nothing of the click goes
  // out later.
  auto raced = raced_wheel_step<Done>(step, "desktop click",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kPointerStepBudget), work,
                                      &failure);
  auto done = co_await std::move(raced);
  if (!done) co_return core::error_result_from_string("task error: " + failure);
  if (!*done) {
    Error e = step.translate((*done).error());
    if (e.message().rfind("foreground_timeout", 0) == 0 || e.message().rfind("foreground_unavailable", 0) == 0)
      co_return pointer::outcome_from_input_error(e);
    co_return core::error_result_from_string("desktop-scope click failed: " + e.message());
  }
  pointer::send_agent_cursor_update(road.cursor_key, pointer::PositionUpdate{screen, std::nullopt});
  Json s = Json::object();
  s["path"] = std::string(native ? actions::path::wayland_desktop : actions::path::xtest_desktop);
  s["verified"] = false;
  s["effect"] = "unverifiable";
  co_return with_evidence(core::text_result("\xE2\x9C\x85 Sent screen-absolute click at (" + std::to_string(dx) + "," +
                                            std::to_string(dy) + ") (desktop scope)."),
                          std::move(s));
}

Task<core::ToolResult> pixel_road(const Road& road) {
  const auto name = std::string(tool_name(road.kind));
  const bool plain = road.button == 1 && road.count == 1 && road.modifiers.empty();
  bool accessibility_only = false;
  // On Hyprland the compositor input plug-in's isolated lane reaches the
  // exact window in the background, whatever the toolkit.
  const bool plugin_lane = road.mode != RequestedMode::foreground && lane::hyprland_input_plugin_enabled();
  if (auto refusal = plugin_lane ? std::nullopt : actions::chromium_background_refusal(road.pid, road.mode)) {
    if (!(plain && road.kind == Kind::click && !session::cached_wayland_session().native())) co_return *refusal;
    accessibility_only = true;
  }
  if (auto bad = pointer::check_xy_pairing(name, road.args)) co_return *bad;
  if (!road.window_id) co_return core::error_result_from_string("Provide either element_token or window_id + x/y.");
  const std::uint64_t window = *road.window_id;
  const bool desktop_frame = pointer::coordinate_frame_is_desktop(road.args);
  const bool from_zoom = core::arg_bool(road.args, "from_zoom");
  double x = core::arg_f64_or(road.args, "x", 0), y = core::arg_f64_or(road.args, "y", 0);
  if (road.capture_id) {
    if (from_zoom)
      co_return pointer::refusal(
          "click.capture_id cannot be combined with from_zoom; use coordinates from the published capture.",
          "invalid_arguments");
    if (desktop_frame)
      co_return pointer::refusal(
          "click.capture_id cannot be combined with desktop-frame coordinates; use coordinates from the published "
          "capture.",
          "invalid_arguments");
  }
  // Native Wayland without the driver's compositor reaches no background
  // window: decided now, answered once the point is translated, before any
  // input.
  std::optional<core::ToolResult> held_refusal;
  if (!plugin_lane && road.kind == Kind::click) held_refusal = actions::background_delivery_refusal(road.mode, true);
  // From the first read of the window on, the road runs against its press's
  // deadline.
  const RoadDeadline deadline(road.kind == Kind::click ? "foreground click" : name);
  // The point in the window's own pixels.
  if (desktop_frame) {
    // The drag tools' mapping: niri, which moves windows without saying so,
    // is refused; elsewhere the window's origin places the point.
    auto map_job = [window, x, y] { return drag::desktop_point_to_window_local(window, x, y); };
    std::string map_failure;
    auto mapping = road_step<drag::PointF>(deadline, map_job, &map_failure);
    auto mapped = co_await std::move(mapping);
    if (!mapped) co_return core::error_result_from_string("Task error: " + map_failure);
    if (!*mapped && thrown_fault((*mapped).error()))
      co_return core::error_result_from_string((*mapped).error().message());
    if (!*mapped) {
      if (auto late = road_timeout(deadline, (*mapped).error())) co_return std::move(*late);
      co_return pointer::unmapped_desktop_point_result(window, (*mapped).error());
    }
    x = (*mapped)->first;
    y = (*mapped)->second;
  } else if (road.capture_id) {
    auto registry = road.context ? road.context->captures : nullptr;
    if (!registry) co_return pointer::capture_refusal({"capture_action_refused", "capture binding is invalid"});
    pointer::CaptureTargetRef target{false, road.pid, window};
    auto args = road.args;
    auto id = *road.capture_id;
    const bool retain = accessibility_only;
    using Admitted = Expected<std::pair<double, double>, pointer::CaptureAdmissionError>;
    auto admit_job = [registry, args, id, target, x, y, retain]() -> Result<Admitted> {
      return pointer::admit_capture_point(*registry, args, id, target, x, y, retain);
    };
    auto admitting = road_step<Admitted>(deadline, admit_job);
    auto admitted = co_await std::move(admitting);
    if (!admitted || (!*admitted && thrown_fault((*admitted).error())))
      co_return core::error_result_from_string("Task error: capture admission did not complete");
    if (!*admitted) {
      if (auto late = road_timeout(deadline, (*admitted).error())) co_return std::move(*late);
      co_return core::error_result_from_string("Task error: capture admission did not complete");
    }
    if (!**admitted) co_return pointer::capture_refusal((**admitted).error());
    x = (**admitted)->first;
    y = (**admitted)->second;
  } else if (from_zoom) {
    auto zoom = drag::lookup_zoom_map(road.context, road.args, road.pid, window);
    if (!zoom) co_return std::move(zoom).error();
    x = zoom->origin_x + zoom->scale * x;
    y = zoom->origin_y + zoom->scale * y;
  } else {
    // A pixel only means something against a screenshot this session took of
    // the window (or the window's own pixels when the caller says so).
    auto scale = drag::resolve_action_window(road.context, road.args, road.pid, window);
    if (!scale) co_return std::move(scale).error();
    // x/y are pixels of that screenshot: a scaled screenshot maps back
    // through its frame, for click as for its twins.
    x *= *scale;
    y *= *scale;
  }
  if (held_refusal) co_return std::move(*held_refusal);
  // A window named by its id alone must be the pid's own (a capture proves
  // it). On native Wayland the compositor's record of the window tells; on
  // X11 its owner is read inside the road's deadline.
  if (!road.capture_id && session::cached_wayland_session().native()) {
    auto owned = check_window_owner(name, road.pid, road.window_id);
    if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
  } else if (!road.capture_id && road.window_id && road.pid != 0) {
    const std::uint64_t named = *road.window_id;
    auto owner_job = [named]() -> Result<Expected<std::uint32_t, std::string>> {
      return x11_window_client_pid(named);
    };
    std::string owner_failure;
    auto reading = road_step<Expected<std::uint32_t, std::string>>(deadline, owner_job, &owner_failure);
    auto owner = co_await std::move(reading);
    if (!owner) co_return core::error_result_from_string("Task error: " + owner_failure);
    if (!*owner) {
      if (auto late = road_timeout(deadline, (*owner).error())) co_return std::move(*late);
      co_return core::error_result_from_string((*owner).error().message());
    }
    if (auto refused = window_owner_decision(name, road.pid, named, **owner)) co_return std::move(*refused);
  }

  // The agent cursor goes to the point before any route acts: on native
  // Wayland through the compositor's global pointer space, on X11 through
  // the window's place on the root window.
  // The pixel that holds the point: 99.7 lies in pixel 99.
  const std::pair<std::int32_t, std::int32_t> window_point{pointer::truncate_pixel(x), pointer::truncate_pixel(y)};
  const bool native = session::cached_wayland_session().native();
  pointer::send_agent_cursor_update(road.cursor_key, pointer::WindowUpdate{window});
  std::optional<std::pair<std::int32_t, std::int32_t>> screen;
  if (native) {
    const pointer::IntPoint nearest{pointer::round_pixel(x), pointer::round_pixel(y)};
    auto global_job = [window, nearest] { return pointer::window_point_to_global(window, nearest); };
    auto global = co_await run_blocking<Result<pointer::IntPoint>>(global_job);
    if (global && !*global) co_return pointer::outcome_from_input_error((*global).error());
    if (global && *global) screen = **global;
  } else {
    // No mapping leaves the screen point unknown; a task that failed is
    // reported.
    auto screen_job = [window, window_point] { return pointer::window_point_to_screen(window, window_point); };
    std::string screen_failure;
    auto mapping = road_step<std::pair<std::int32_t, std::int32_t>>(deadline, screen_job, &screen_failure);
    auto mapped = co_await std::move(mapping);
    if (!mapped) co_return core::error_result_from_string("Task error: " + screen_failure);
    if (*mapped) {
      screen = **mapped;
    } else {
      if (auto late = road_timeout(deadline, (*mapped).error()))
        co_return pointer::window_point_result(std::move(*late), window_point, std::nullopt);
      if (thrown_fault((*mapped).error())) co_return core::error_result_from_string((*mapped).error().message());
    }
  }
  if (screen) {
    auto gliding = pointer::move_agent_cursor_step(road.cursor_key, {double(screen->first), double(screen->second)});
    co_await std::move(gliding);
  }

  if (actions::native_hyprland_session(road.mode) || plugin_lane) {
    if (!road.modifiers.empty()) {
      if (plugin_lane) co_return actions::route_refusal_outcome("modified clicks are unsupported by isolated input");
      co_return actions::unsupported_operation_outcome("modified clicks are unsupported");
    }
    if (plugin_lane && plain) {
      // An element of the proven window under the point is activated through
      // accessibility first; otherwise the lane clicks.
      auto tried = plugin_lane_atspi_click(road.pid, window, x, y);
      if (auto decided = co_await std::move(tried)) co_return std::move(*decided);
    }
    lane::IsolatedInputAction click;
    click.kind = lane::IsolatedInputAction::Kind::click;
    click.x = x;
    click.y = y;
    click.count = road.count;
    click.button = road.button;
    // Named before the co_await: g++ 12 destroys by-value temporaries of a
    // co_await expression twice.
    auto task = plugin_lane ? lane::dispatch_admitted_action(click, road.args, window, road.pid)
                            : lane::dispatch_hyprland_plugin_action(click, road.args, window, road.pid);
    auto r = co_await std::move(task);
    co_return r;
  }
  if (native) {
    // Native Wayland: the compositor's routes, after the point's own refusals.
    WaylandPointerCall call{std::string(name), road.pid, window, x, y, road.button,
                            static_cast<std::uint32_t>(road.count), road.modifiers, road.mode};
    auto wayland = wayland_pointer_click_road(std::move(call));
    auto wayland_result = co_await std::move(wayland);
    // The point report: the compositor's own pressing point when the route
    // names one, else the global point the cursor went to.
    std::optional<std::pair<std::int32_t, std::int32_t>> pressed = screen;
    if (const Json* s = wayland_result.structured_json(); s && s->is_object()) {
      auto it = s->find("screen_point");
      if (it != s->end() && it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() &&
          (*it)[1].is_number_integer())
        pressed = std::make_pair((*it)[0].get<std::int32_t>(), (*it)[1].get<std::int32_t>());
    }
    co_return pointer::window_point_result(std::move(wayland_result), window_point, pressed);
  }

  pointer::ClickRequest request;
  request.session_key = road.cursor_key;
  request.pid = road.pid;
  request.window = window;
  request.window_point = window_point;
  request.button = road.button;
  request.count = road.count;
  request.modifiers = road.modifiers;
  request.mode = road.mode;
  request.accessibility_only = accessibility_only;
  request.try_accessible = road.kind == Kind::click;
  auto delivered = co_await run_delivery(deadline, request);
  if (auto* refused = std::get_if<core::ToolResult>(&delivered))
    co_return pointer::window_point_result(std::move(*refused), window_point, screen);
  auto& d = std::get<pointer::ClickDelivery>(delivered);
  if (accessibility_only && road.capture_id && !desktop_frame && !from_zoom && road.context &&
      road.context->captures && d.route != actions::path::background_unavailable_chromium) {
    // The binding above kept the capture for an accessibility-only try; it
    // is spent now, whatever that try did.
    auto registry = road.context->captures;
    auto args = road.args;
    auto id = *road.capture_id;
    pointer::CaptureTargetRef target{false, road.pid, window};
    const double cx = core::arg_f64_or(road.args, "x", 0), cy = core::arg_f64_or(road.args, "y", 0);
    auto consume_job = [registry, args, id, target, cx, cy] {
      (void)pointer::admit_capture_point(*registry, args, id, target, cx, cy, false);
      return true;
    };
    (void)co_await run_blocking<bool>(consume_job);
  }
  if (d.route == actions::path::background_unavailable_pointer) {
    auto r = actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
    r.content.push_back(core::ToolContent::text_item(std::string(pointer::kNoAccessibleControl)));
    Json s = r.structured_json() ? *r.structured_json() : Json::object();
    s["hint"] = std::string(pointer::kNoAccessibleControl);
    s["path"] = std::string(actions::path::background_unavailable_pointer);
    r.set_structured(std::move(s));
    co_return pointer::window_point_result(std::move(r), window_point, screen);
  }
  // Every pixel result, a refusal of the route included, names the point.
  if (d.route == actions::path::background_unavailable)
    co_return pointer::window_point_result(
        actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend), window_point,
        screen);
  if (d.screen_point) screen = d.screen_point;
  const std::string word = delivery_word(road.mode);
  Json evidence = pointer::pointer_click_evidence(d.outcome, word);
  evidence["path"] = d.route;
  evidence["verified"] = false;
  evidence["effect"] = "unverifiable";
  evidence["delivery_mode"] = word;
  if (d.guarded) (void)keyboard::foreground_evidence(evidence, *d.guarded);
  std::string text;
  const std::string sentence = pointer::pointer_click_result_text(d.outcome, word);
  switch (road.kind) {
    case Kind::click:
      text = "Clicked at (" + pointer::one_decimal(x) + ", " + pointer::one_decimal(y) + ") \xC3\x97 " +
             std::to_string(road.count) + " " + sentence;
      break;
    case Kind::right_click:
      text = "Right-clicked at (" + pointer::one_decimal(x) + ", " + pointer::one_decimal(y) + ") " + sentence;
      break;
    case Kind::double_click:
      text = "Double-clicked at (" + pointer::one_decimal(x) + ", " + pointer::one_decimal(y) + ") " + sentence;
      break;
  }
  if (d.restore_warning) text += " " + *d.restore_warning;
  auto result = attach_focus_outcome(with_evidence(core::text_result(std::move(text)), std::move(evidence)), d.focus);
  // An accessibility action at the point moves no keyboard focus unless it
  // acted on a table's cell or row: only then is the focus read back.
  bool focus_may_move = d.outcome.kind != pointer::PointerClickOutcome::Kind::x11_atspi;
  if (!focus_may_move) {
    std::string role = d.outcome.hit.role;
    for (auto& c : role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    focus_may_move = role.find("cell") != std::string::npos || role.find("row") != std::string::npos ||
                     role.find("table") != std::string::npos || d.outcome.hit.selected.has_value();
  }
  if (!focus_may_move) co_return pointer::window_point_result(std::move(result), window_point, screen);
  auto cell_task = add_focused_cell(std::move(result), road.pid);
  auto with_cell = co_await std::move(cell_task);
  co_return pointer::window_point_result(std::move(with_cell), window_point, screen);
}

Task<core::ToolResult> pointer_call(Kind kind, std::shared_ptr<core::PlatformToolContext> context, Json args) {
  // Parameters are copied into the frame: the caller's arguments may go.
  const auto name = std::string(tool_name(kind));
  Road road;
  road.kind = kind;
  road.context = context;
  road.cursor_key = core::cursor_session_key(args);
  if (kind != Kind::double_click) road.modifiers = core::arg_string_list(args, "modifier");
  const bool pid_given = present_not_null(args, "pid");
  const bool window_given = present_not_null(args, "window_id");
  const bool point_given = pointer::number_given(args, "x") && pointer::number_given(args, "y");
  if (kind == Kind::click) {
    if (args.is_object() && args.contains("capture_id") && !point_given)
      co_return pointer::refusal("click.capture_id requires both x and y coordinates.", "invalid_arguments");
    if (point_given && !pid_given && !window_given) {
      auto scope = string_arg(args, "scope");
      if (scope && *scope == "desktop") {
        // An unknown button word or a malformed target is refused, never
        // read as a plain left click.
        auto read = contract::read_legacy_click_input(args);
        if (!read) co_return core::invalid_arguments_result("click", read.error());
        road.args = std::move(args);
        road.button = read->button ? pointer::parse_mouse_button(contract::word(*read->button)) : 1;
        road.capture_id = string_arg(road.args, "capture_id");
        auto r = co_await desktop_click(road);
        co_return r;
      }
      auto r = core::error_result_from_string(
          "click: x,y given with no pid/window_id requires scope=\"desktop\"; use get_desktop_state to read true "
          "screen pixels first.");
      r.set_structured(Json{{"code", "desktop_coordinate_scope_required"}, {"suggestion", "pass scope=desktop"}});
      co_return r;
    }
  }
  auto pid = core::require_pid_arg(args);
  if (!pid) co_return pid.error();
  road.pid = *pid;
  road.mode = pointer::delivery_mode_arg(args);
  if (kind != Kind::click) {
    // The twins make every background refusal before the target is resolved.
    // On Hyprland the compositor plug-in's isolated lane is their background
    // route, so none of these applies there.
    const bool plugin_lane = road.mode != RequestedMode::foreground && lane::hyprland_input_plugin_enabled();
    if (!plugin_lane) {
      // Whether the session's own master pointer can serve is asked of the X
      // server: raced against a deadline of its own.
      const std::uint32_t pid = road.pid;
      const RequestedMode mode = road.mode;
      using Refusal = std::optional<core::ToolResult>;
      auto refusal_job = [pid, mode]() -> Result<Refusal> {
        if (auto refusal = actions::chromium_background_refusal(pid, mode)) return refusal;
        if (auto refusal = actions::webkitgtk_pointer_refusal(pid, mode)) return refusal;
        if (auto refusal = actions::toolkit_pointer_refusal(pid, mode)) return refusal;
        return actions::background_delivery_refusal(mode, true);
      };
      const RoadDeadline deadline(name);
      std::string failure;
      auto checking = road_step<Refusal>(deadline, refusal_job, &failure);
      auto checked = co_await std::move(checking);
      if (!checked) co_return core::error_result_from_string("Task error: " + failure);
      if (!*checked) {
        if (auto late = road_timeout(deadline, (*checked).error())) co_return std::move(*late);
        co_return core::error_result_from_string((*checked).error().message());
      }
      if (**checked) co_return std::move(***checked);
    }
    // Foreground on native Hyprland: the click tool does the whole call,
    // with this tool's button and count.
    if (actions::native_hyprland_session(road.mode)) {
      Json handed = args;
      handed["button"] = kind == Kind::right_click ? "right" : "left";
      handed["count"] = kind == Kind::right_click ? 1 : 2;
      // Named before the co_await: g++ 12 destroys by-value temporaries of a
      // co_await expression twice.
      auto task = pointer_call(Kind::click, context, std::move(handed));
      auto r = co_await std::move(task);
      co_return r;
    }
  }
  switch (kind) {
    case Kind::click: {
      road.count = std::clamp<std::uint64_t>(core::arg_u64_or(args, "count", 1), 1, 3);
      auto word = core::button_arg(args);
      if (word != "left" && word != "right" && word != "middle" && !word.empty())
        co_return core::error_result_from_string("click: unknown button \"" + word +
                                                 "\" \xE2\x80\x94 expected one of left, right, middle.");
      road.button = pointer::parse_mouse_button(word);
      road.capture_id = string_arg(args, "capture_id");
      break;
    }
    case Kind::right_click: road.button = 3; road.count = 1; break;
    case Kind::double_click: road.button = 1; road.count = 2; break;
  }
  road.window_id = u64_arg(args, "window_id");
  road.args = args;

  std::optional<core::ResolvedElement> element;
  if (context && context->snapshots) {
    auto target = context->snapshots->resolve_element_target(static_cast<std::int32_t>(road.pid), args);
    if (auto* refusal = std::get_if<core::ToolResult>(&target)) co_return std::move(*refusal);
    if (auto* e = std::get_if<core::ResolvedElement>(&target)) element = std::move(*e);
  }
  if (element) {
    // The element must still belong to the window its snapshot named: a
    // control that moved to another window would be pressed there.
    auto membership = run_blocking_membership_check(name, element, road.pid);
    if (auto refused = co_await std::move(membership)) co_return std::move(*refused);
    if (!element->element.accessible) {
      co_return actions::window_scope_unproven_refusal(name, element->window_id,
                                                       "the element has no accessibility address");
    }
    auto enabled = run_blocking_atspi_check(name, element, road.pid);
    if (auto refused = co_await std::move(enabled)) co_return std::move(*refused);
    if (road.capture_id)
      co_return pointer::refusal("click.capture_id is only valid with x/y coordinates, not an element target.",
                                 "invalid_arguments");
    auto r = co_await element_road(road, *element);
    co_return r;
  }
  auto r = co_await pixel_road(road);
  co_return r;
}

class PointerClickTool final : public core::DriverTool {
 public:
  PointerClickTool(Kind kind, std::shared_ptr<core::PlatformToolContext> context)
      : kind_(kind), context_(std::move(context)) {}
  const core::ToolDescriptor& definition() const override {
    switch (kind_) {
      case Kind::click: return click_definition();
      case Kind::right_click: return right_click_definition();
      case Kind::double_click: return double_click_definition();
    }
    return click_definition();
  }
  Task<core::ToolResult> call(const Json& args, const core::CallContext&) override {
    return pointer_call(kind_, context_, args);
  }

 private:
  Kind kind_;
  std::shared_ptr<core::PlatformToolContext> context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_click_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<PointerClickTool>(Kind::click, context);
}
std::shared_ptr<core::DriverTool> make_right_click_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<PointerClickTool>(Kind::right_click, context);
}
std::shared_ptr<core::DriverTool> make_double_click_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<PointerClickTool>(Kind::double_click, context);
}

}  // namespace kiv::platform::tools
