// drag: one press-drag-release gesture. A desktop drag (scope "desktop",
// no pid or window_id) moves the desktop's pointer through XTest; a window
// drag is delivered in the background as one real held gesture on the
// session's own master pointer, or, when asked, in the foreground under the
// focus guard. Exactly one route is tried.
#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>
#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "actions/background_refusal.hpp"
#include "actions/delivery_paths.hpp"
#include "actions/pointer_evidence.hpp"
#include "actions/route_outcome.hpp"
#include "actions/toolkit_pointer_refusal.hpp"
#include "drag/cursor_glide.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "drag/xsend.hpp"
#include "focus/focus_guard.hpp"
#include "focus/screen_lock.hpp"
#include "input/feeder.hpp"
#include "input/pointer_target.hpp"
#include "input/xtest.hpp"
#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/desktop_wayland.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/unmapped_point.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "tools/wayland_delivery.hpp"
#include "tools/window_owner_check.hpp"

namespace kiv::platform::drag {

Json typed_contract_arguments(std::string_view tool, const Json& args) {
  if (!args.is_object()) return args;
  Json out = Json::object();
  const auto* contract = contract::find_tool_contract(tool);
  const Json* props = nullptr;
  if (contract) {
    const Json& schema = contract->input_schema.get();
    auto it = schema.find("properties");
    if (it != schema.end() && it->is_object()) props = &*it;
  }
  for (const auto& [key, value] : args.items()) {
    if (!key.empty() && key[0] == '_') continue;
    if (props && !props->contains(key)) continue;
    out[key] = value;
  }
  return out;
}

core::ToolResult point_invalid_arguments(std::string_view tool, std::string_view detail) {
  return pointer::pointer_invalid_arguments(tool, detail);
}

namespace {

using core::Task;
using core::ToolDescriptor;
using namespace std::chrono_literals;

std::uint8_t parse_mouse_button(std::string_view name) {
  if (name == "middle") return 2;
  if (name == "right") return 3;
  return 1;
}

ToolResult modified_drag_refusal() {
  constexpr std::string_view kDetail = "the pointer route cannot carry keyboard modifier state";
  auto r = core::error_result_from_string("modified drags are unavailable on native Wayland: " + std::string(kDetail));
  return core::with_structured_content(std::move(r), Json{{"code", "modified_pointer_unavailable"},
                                                          {"effect", "refused"},
                                                          {"verified", false},
                                                          {"detail", std::string(kDetail)}});
}

// "({button}) {pid_words}{pid} from (x, y) {joiner} (x, y) in {n}ms / {n} steps",
// the window-local points rounded to whole pixels.
std::string drag_words(const std::string& button, std::uint32_t pid, PointF from, PointF to, std::uint64_t duration,
                       std::uint64_t steps, std::string_view pid_words, std::string_view joiner) {
  return "(" + button + ") " + std::string(pid_words) + std::to_string(pid) + " from (" + no_decimals(from.first) +
         ", " + no_decimals(from.second) + ") " + std::string(joiner) + " (" + no_decimals(to.first) + ", " +
         no_decimals(to.second) + ") in " + std::to_string(duration) + "ms / " + std::to_string(steps) + " steps";
}

// The evidence sentence of synthetic events posted to the window: the path
// is named, nothing was observed.
std::string xsend_evidence_summary() {
  pointer::PointerClickOutcome posted;
  posted.route = std::string(actions::path::x11_xsendevent);
  return pointer::pointer_click_result_text(posted, "background");
}

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", std::string(type)}, {"description", std::string(description)}};
}

// Synthetic events to the window, one step at a time: the press, each
// motion and the release run under their own 12 s limit, so a wedged server
// is noticed at the step it wedged on; the release goes out after a failed
// press or motion too, and a dropped call sends no further motion, only the
// release. None when the drag was posted; otherwise the first failure.
constexpr auto kXSendStepLimit = std::chrono::milliseconds(12000);

// A call dropped between the press and the release would leave the window
// believing the button is held: the release still goes out, on its own
// thread, when the route ends without having sent it.
struct PendingXSendRelease {
  std::uint64_t window = 0;
  PointI at;
  std::uint8_t button = 1;
  bool armed = true;
  ~PendingXSendRelease() {
    if (!armed) return;
    std::thread([window = window, at = at, button = button] {
      (void)x11_send_button_release(window, at.first, at.second, button);
    }).detach();
  }
};

// The agent cursor's pose at a window point, when the point maps to the
// root window; a failed mapping only leaves the cursor where it was.
Task<void> pose_at_window_point(std::string key, std::uint64_t window, PointI at) {
  auto job = [window, at] { return window_point_to_root(window, at.first, at.second); };
  auto root = co_await tools::run_blocking<Result<PointI>>(std::move(job));
  if (root && *root) show_cursor_pose(key, {double((*root)->first), double((*root)->second)});
}

Task<std::optional<core::ToolResult>> xsend_drag_steps(std::string key, std::uint64_t window, PointI from, PointI to,
                                                       std::uint64_t duration_ms, std::uint64_t steps,
                                                       std::uint8_t button) {
  steps = std::max<std::uint64_t>(steps, 1);
  const auto pause = std::chrono::milliseconds(steps > 1 ? duration_ms / steps : duration_ms);
  std::optional<core::ToolResult> first_failure;
  std::string failure;
  PendingXSendRelease pending{window, to, button};
  std::optional<pointer::AgentCursorHold> held(std::in_place, key);
  {
    std::function<Result<Done>()> press = [window, from, button] {
      return x11_send_button_press(window, from.first, from.second, button);
    };
    auto pressing = timed_step<Done>("drag", kXSendStepLimit, press, &failure);
    auto pressed = co_await std::move(pressing);
    if (!pressed) first_failure = task_error_result(failure);
    else if (!*pressed) first_failure = input_error_result(pressed->error());
  }
  for (std::uint64_t i = 1; !first_failure && i <= steps; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    const auto x = static_cast<std::int32_t>(std::lround(from.first + (to.first - from.first) * t));
    const auto y = static_cast<std::int32_t>(std::lround(from.second + (to.second - from.second) * t));
    std::function<Result<Done>()> motion = [window, x, y, button] { return x11_send_held_motion(window, x, y, button); };
    auto moving = timed_step<Done>("drag", kXSendStepLimit, motion, &failure);
    auto moved = co_await std::move(moving);
    if (!moved) first_failure = task_error_result(failure);
    else if (!*moved) first_failure = input_error_result(moved->error());
    if (first_failure) continue;
    auto posing = pose_at_window_point(key, window, {x, y});
    co_await std::move(posing);
    if (pause.count() == 0) continue;
    auto waiting = tools::run_blocking<bool>([pause] {
      std::this_thread::sleep_for(pause);
      return true;
    });
    co_await std::move(waiting);
  }
  std::function<Result<Done>()> release = [window, to, button] {
    return x11_send_button_release(window, to.first, to.second, button);
  };
  auto releasing = timed_step<Done>("drag", kXSendStepLimit, release, &failure);
  pending.armed = false;
  auto released = co_await std::move(releasing);
  held.reset();
  if (first_failure) co_return first_failure;
  if (!released) co_return task_error_result(failure);
  if (!*released) co_return input_error_result(released->error());
  auto posing = pose_at_window_point(key, window, to);
  co_await std::move(posing);
  co_return std::nullopt;
}

class DragTool final : public core::DriverTool {
 public:
  explicit DragTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override {
    static const ToolDescriptor d = [] {
      Json props = Json::object();
      props["session"] = property("string",
                                  "For multi-call work, prefer a short public session label and repeat it on every "
                                  "call that accepts it.");
      props["cursor_id"] = cursor_id_schema();
      props["pid"] = property("integer", "Target process ID. Required unless scope is \"desktop\".");
      props["window_id"] = property("integer", "Target window XID. Required.");
      props["from_x"] = property("number",
                                 "Drag start X: window-local pixels of the target window's own get_window_state "
                                 "screenshot; pass scope:\"desktop\" for get_desktop_state pixels.");
      props["from_y"] = property("number", "Drag start Y (same frame as from_x).");
      props["to_x"] = property("number", "Drag end X (same frame as from_x).");
      props["to_y"] = property("number", "Drag end Y (same frame as from_x).");
      props["duration_ms"] = Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 10000},
                                  {"description", "Total drag duration. Default: 500."}};
      props["steps"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 200},
                            {"description", "Intermediate MotionNotify events. Default: 20."}};
      props["modifier"] = core::modifiers_property_schema();
      props["button"] = core::mouse_button_arg_schema();
      props["from_zoom"] = from_zoom_schema();
      props["scope"] = Json{{"type", "string"},
                            {"enum", Json::array({"window", "desktop"})},
                            {"default", "window"},
                            {"description",
                             "Use \"desktop\" with no pid/window_id for get_desktop_state screen coordinates. "
                             "Default \"window\"."}};
      props["coordinate_frame"] = coordinate_frame_schema();
      props["delivery_mode"] = delivery_mode_schema();
      Json schema{{"type", "object"},
                  {"required", Json::array({"from_x", "from_y", "to_x", "to_y"})},
                  {"properties", std::move(props)},
                  {"additionalProperties", false}};
      return tools::make_descriptor(
          "drag",
          "Press-drag-release gesture from (from_x, from_y) to (to_x, to_y) in window-local screenshot pixels. "
          "Background delivery on X11 is one real held gesture on the session's virtual master pointer (path "
          "mpx_pointer: press, interpolated motion, release) \u2014 it lands on GTK/VCL/Qt/Chromium; a point covered "
          "by another application's window is refused (target_occluded), one covered by this app's own dialog is "
          "retargeted to it. Headless servers fall back to XSendEvent. duration_ms (default 500), steps (default "
          "20). No focus steal.",
          std::move(schema), tools::Hints{false, true, false, true});
    }();
    return d;
  }

  bool background_safe(const Json& args) const override {
    if (tools::optional_string_arg(args, "scope") == std::optional<std::string>("desktop")) return false;
    if (foreground_mode(args)) return false;
    auto s = session::cached_wayland_session();
    return s.native() && s.compositor == session::Compositor::hyprland;
  }

  Task<ToolResult> call(const Json& args_in, const core::CallContext&) override {
    const Json args = args_in;
    const bool desktop = tools::optional_string_arg(args, "scope") == std::optional<std::string>("desktop") &&
                         args.is_object() && !args.contains("pid") && !args.contains("window_id");
    if (desktop) {
      auto r = co_await desktop_drag(args);
      co_return r;
    }
    auto r = co_await window_drag(args);
    co_return r;
  }

 private:
  Task<ToolResult> desktop_drag(const Json& args) {
    Json clean = typed_contract_arguments("drag", args);
    core::strip_internal_arguments(clean);
    auto input = contract::read<contract::DragInput>(clean);
    if (!input) co_return core::invalid_arguments_result("drag", input.error());
    GesturePlan plan;
    plan.button = input->button == contract::MouseButton::middle ? 2
                  : input->button == contract::MouseButton::right ? 3
                                                                   : 1;
    plan.duration_ms = std::min<std::uint64_t>(input->duration_ms.value_or(500), kMaxDurationMs);
    plan.steps = working_steps(input->steps.value_or(20));
    std::vector<std::string> modifiers = input->modifier.value_or(std::vector<std::string>{});
    const bool native = session::cached_wayland_session().native();
    if (native && !modifiers.empty()) co_return modified_drag_refusal();
    plan.from = {input::to_pixel(input->from_x), input::to_pixel(input->from_y)};
    plan.to = {input::to_pixel(input->to_x), input::to_pixel(input->to_y)};
    // Never into a locked session. On native Wayland the desktop frame
    // starts at the layout's origin: the gesture and the agent cursor (drawn
    // in the compositor's space) both take the screen points under the
    // desktop points.
    auto session_job = [native]() -> Result<std::pair<std::int32_t, std::int32_t>> {
      if (auto refusal = focus::check_screen_lock(2, std::string("desktop input addresses no window")))
        return fail(*refusal);
      if (!native) return std::make_pair(0, 0);
      auto origin = actions::desktop_frame_origin();
      if (!origin) return fail(origin.error());
      return std::make_pair(origin->x, origin->y);
    };
    std::string session_failure;
    auto session_step =
        co_await tools::run_blocking<Result<std::pair<std::int32_t, std::int32_t>>>(session_job, &session_failure);
    if (!session_step) co_return task_error_result(session_failure);
    if (!*session_step) co_return core::error_result_from_string((*session_step).error().message());
    const auto origin = **session_step;
    auto shifted = [](std::int32_t a, std::int32_t b) {
      return double(std::clamp<std::int64_t>(std::int64_t{a} + b, INT32_MIN, INT32_MAX));
    };
    // Native Wayland: the driver's virtual pointer between points the layout
    // places on powered outputs; elsewhere XTest.
    std::function<Result<Done>()> work = [plan, modifiers, native, origin]() -> Result<Done> {
      if (native) {
        // Points of the desktop capture; the gesture runs between the screen
        // points under them, placed by the origin the cursor glides from.
        const actions::FrameOrigin frame{origin.first, origin.second};
        const auto from = actions::desktop_point_to_screen(frame, plan.from.first, plan.from.second);
        const auto to = actions::desktop_point_to_screen(frame, plan.to.first, plan.to.second);
        return pointer::wayland_desktop_drag(from, to, plan.button, static_cast<std::uint32_t>(plan.steps),
                                             std::chrono::milliseconds(plan.duration_ms));
      }
      return xtest_drag(plan, modifiers, true);
    };
    std::string failure;
    const auto limit = gesture_time_limit(plan.duration_ms, plan.steps);
    // The agent cursor glides beside the gesture; the call returns when both
    // have ended.
    const std::string key = core::cursor_session_key(args);
    const pointer::ScreenPoint cursor_from{shifted(plan.from.first, origin.first),
                                           shifted(plan.from.second, origin.second)};
    const pointer::ScreenPoint cursor_to{shifted(plan.to.first, origin.first), shifted(plan.to.second, origin.second)};
    auto step = timed_step<Done>("desktop drag", limit, work, &failure);
    CursorGlide glide{key, cursor_from, cursor_to, plan.duration_ms, plan.steps};
    auto joined = joined_with_glide(std::move(step), std::move(glide));
    auto outcome = co_await std::move(joined);
    if (!outcome) co_return task_error_result(failure);
    if (!*outcome) co_return input_error_result(outcome->error());
    pointer::record_cursor_position(key, cursor_to.first, cursor_to.second);
    co_return core::with_structured_content(core::text_result("Dragged on the desktop."),
                                            Json{{"scope", "desktop"},
                                                 {"path", native ? "wayland_desktop" : "xtest"},
                                                 {"effect", "unverifiable"}});
  }

  Task<ToolResult> window_drag(const Json& args) {
    const std::string key = core::cursor_session_key(args);
    const std::vector<std::string> modifiers = core::arg_string_list(args, "modifier");
    auto pid = core::require_pid_arg(args);
    if (!pid) co_return std::move(pid).error();
    auto window = tools::u64_arg(args, "window_id");
    if (!window) co_return core::error_result_from_str("window_id is required on Linux.");
    const bool foreground = foreground_mode(args);
    const auto mode = foreground ? actions::RequestedMode::foreground : actions::RequestedMode::background;
    const bool native = session::cached_wayland_session().native();
    // On Hyprland the compositor input plug-in's lane carries the gesture.
    const auto wayland = session::cached_wayland_session();
    const bool plugin_lane = native && wayland.compositor == session::Compositor::hyprland &&
                             lane::hyprland_input_plugin_enabled();
    // The isolated lane answers a modified drag with its own refusal below.
    if (native && !modifiers.empty() && !(plugin_lane && !foreground)) co_return modified_drag_refusal();
    if (!plugin_lane) {
      if (auto refusal = actions::chromium_background_refusal(*pid, mode)) co_return std::move(*refusal);
      if (auto refusal = actions::webkitgtk_pointer_refusal(*pid, mode)) co_return std::move(*refusal);
    }
    // Toolkits that drop synthetic input need a real pointer of our own, on
    // native Wayland as on X11; the driver's compositor needs none.
    if (!plugin_lane) {
      if (auto refusal = actions::toolkit_pointer_refusal(*pid, mode)) co_return std::move(*refusal);
    }
    // Native Wayland without the driver's compositor delivers only in the
    // foreground; that refusal comes before the frame is resolved.
    if (!plugin_lane) {
      if (auto refusal = actions::background_delivery_refusal(mode, true)) co_return std::move(*refusal);
    }

    // Frame: desktop pixels (mapped below), zoom pixels or screenshot pixels.
    const bool desktop_frame = coordinate_frame_desktop(args);
    double scale = 1, ox = 0, oy = 0;
    if (!desktop_frame) {
      if (core::arg_bool(args, "from_zoom")) {
        auto zoom = lookup_zoom_map(context_, args, *pid, *window);
        if (!zoom) co_return std::move(zoom).error();
        scale = zoom->scale, ox = zoom->origin_x, oy = zoom->origin_y;
      } else {
        auto s = resolve_action_window(context_, args, *pid, *window);
        if (!s) co_return std::move(s).error();
        scale = *s;
      }
    }
    auto fx = number_arg(args, "from_x"), fy = number_arg(args, "from_y");
    if (!fx) co_return point_invalid_arguments("drag", "from_x is missing (from_x/from_y/to_x/to_y are all required)");
    if (!fy) co_return point_invalid_arguments("drag", "from_y is missing (from_x/from_y/to_x/to_y are all required)");
    auto tx = number_arg(args, "to_x");
    if (!tx) co_return core::error_result_from_str("Missing: to_x");
    auto ty = number_arg(args, "to_y");
    if (!ty) co_return core::error_result_from_str("Missing: to_y");
    // The schema bounds the duration; the handler bounds it too, so no call
    // can hold the button for longer.
    const std::uint64_t duration = std::min<std::uint64_t>(core::arg_u64_or(args, "duration_ms", 500), kMaxDurationMs);
    const std::uint64_t steps = working_steps(core::arg_u64_or(args, "steps", 20));
    const std::string button_name = core::button_arg(args);
    const std::uint8_t button = parse_mouse_button(button_name);
    PointF from{*fx * scale + ox, *fy * scale + oy}, to{*tx * scale + ox, *ty * scale + oy};
    const std::uint64_t window_id = *window;
    std::string failure;
    // Desktop pixels become the window's own before any route is chosen:
    // every route, the plug-in lane included, takes window-local points.
    if (desktop_frame) {
      auto job = [window_id, from, to]() -> Result<std::pair<PointF, PointF>> {
        auto a = desktop_point_to_window_local(window_id, from.first, from.second);
        if (!a) return fail(a.error());
        auto b = desktop_point_to_window_local(window_id, to.first, to.second);
        if (!b) return fail(b.error());
        return std::make_pair(*a, *b);
      };
      auto mapped = co_await tools::run_blocking<Result<std::pair<PointF, PointF>>>(std::move(job), &failure);
      if (!mapped) co_return task_error_result(failure);
      if (!*mapped) co_return pointer::unmapped_desktop_point_result(window_id, mapped->error());
      from = (*mapped)->first;
      to = (*mapped)->second;
    }
    auto owned = tools::check_window_owner("drag", *pid, window_id);
    if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
    // The plug-in drags with the left button and no keys held, nothing else;
    // a `modifier` given at all, even empty, counts as keys asked for.
    const bool plain_left = button_name == "left" && (!args.contains("modifier") || args["modifier"].is_null());
    if (actions::native_hyprland_session(mode) && !plugin_lane) {
      // Hyprland's foreground input goes only through its input plug-in.
      if (!plain_left)
        co_return actions::unsupported_operation_outcome("foreground drag supports only an unmodified left button");
      co_return actions::unsupported_operation_outcome("production Hyprland input plugin is unavailable");
    }
    if (plugin_lane) {
      if (!plain_left) {
        if (foreground)
          co_return actions::unsupported_operation_outcome("foreground drag supports only an unmodified left button");
        co_return actions::route_refusal_outcome("isolated drag supports only an unmodified left button");
      }
      lane::IsolatedInputAction gesture;
      gesture.kind = lane::IsolatedInputAction::Kind::drag;
      gesture.x = from.first;
      gesture.y = from.second;
      gesture.to_x = to.first;
      gesture.to_y = to.second;
      gesture.duration_ms = duration;
      gesture.button = button;
      lane::DragCursor cursor{key, steps};
      auto task = lane::dispatch_admitted_drag(gesture, args, window_id, *pid, foreground, std::move(cursor));
      auto outcome = co_await std::move(task);
      co_return outcome;
    }
    if (native) {
      pointer::send_agent_cursor_update(key, pointer::WindowUpdate{window_id});
      // Both points placed in the compositor's pointer space first: a window
      // it cannot place ends the drag before any focus change or input.
      auto place_job = [window_id, from, to]() -> Result<std::pair<PointI, PointI>> {
        auto a = lane::drag_point_to_global(window_id, from.first, from.second);
        if (!a) return fail(a.error());
        auto b = lane::drag_point_to_global(window_id, to.first, to.second);
        if (!b) return fail(b.error());
        return std::make_pair(*a, *b);
      };
      auto placed = co_await tools::run_blocking<Result<std::pair<PointI, PointI>>>(std::move(place_job), &failure);
      if (!placed) co_return task_error_result(failure);
      if (!*placed) co_return pointer::outcome_from_input_error(placed->error());
      // The agent cursor glides to the start and then beside the gesture.
      const pointer::ScreenPoint global_from{double((*placed)->first.first), double((*placed)->first.second)};
      const pointer::ScreenPoint global_to{double((*placed)->second.first), double((*placed)->second.second)};
      start_glide(key, global_from);
      tools::WaylandDragCall wayland{*pid, window_id, from, to, duration, steps, button, button_name, mode};
      auto road = tools::wayland_drag_road(std::move(wayland));
      CursorGlide glide{key, global_from, global_to, duration, steps};
      auto joined = joined_with_glide(std::move(road), std::move(glide));
      auto delivered = co_await std::move(joined);
      if (!delivered.error()) pointer::record_cursor_position(key, global_to.first, global_to.second);
      co_return delivered;
    }

    // The agent cursor points at the window and glides to the start point;
    // a start point the root window cannot place gets no glide.
    pointer::send_agent_cursor_update(key, pointer::WindowUpdate{window_id});
    {
      auto start_job = [window_id, from] { return window_point_to_root(window_id, from.first, from.second); };
      auto start_root = co_await tools::run_blocking<Result<PointI>>(std::move(start_job));
      if (start_root && *start_root)
        start_glide(key, {double((*start_root)->first), double((*start_root)->second)});
    }
    const std::string summary = "(" + button_name + ") pid " + std::to_string(*pid) + " from (" +
                                no_decimals(from.first) + ", " + no_decimals(from.second) + ") to (" +
                                no_decimals(to.first) + ", " + no_decimals(to.second) + ") in " +
                                std::to_string(duration) + "ms / " + std::to_string(steps) + " steps";
    const bool xsend = !foreground && !input::background_route_usable();
    if (xsend) {
      if (input::detect_toolkit_from_maps(*pid))
        co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
      // Last resort: synthetic events to the window itself.
      const PointI a{input::to_pixel(from.first), input::to_pixel(from.second)};
      const PointI b{input::to_pixel(to.first), input::to_pixel(to.second)};
      auto posting = xsend_drag_steps(key, window_id, a, b, duration, steps, button);
      auto refused = co_await std::move(posting);
      if (refused) co_return std::move(*refused);
      co_return core::with_structured_content(
          core::text_result("Posted drag " +
                            drag_words(button_name, *pid, from, to, duration, steps, "to pid ", "\u2192") + " " +
                            xsend_evidence_summary()),
          actions::pointer_action_evidence(actions::PointerEvidence{actions::XSendEventPress{}}, "background"));
    }

    // Root points of both ends.
    auto to_root_job = [window_id, from, to]() -> Result<std::pair<PointI, PointI>> {
      auto a = window_point_to_root(window_id, from.first, from.second);
      if (!a) return fail(a.error());
      auto b = window_point_to_root(window_id, to.first, to.second);
      if (!b) return fail(b.error());
      return std::make_pair(*a, *b);
    };
    auto roots = co_await tools::run_blocking<Result<std::pair<PointI, PointI>>>(std::move(to_root_job), &failure);
    if (!roots) co_return task_error_result(failure);
    if (!*roots) co_return core::error_result_from_string(roots->error().message());
    GesturePlan plan;
    plan.from = (*roots)->first;
    plan.to = (*roots)->second;
    plan.duration_ms = duration;
    plan.steps = steps;
    plan.button = button;
    const auto limit = gesture_time_limit(duration, steps);
    const pointer::ScreenPoint root_from{double(plan.from.first), double(plan.from.second)};
    const pointer::ScreenPoint root_to{double(plan.to.first), double(plan.to.second)};
    if (foreground) {
      const std::int32_t target_pid = static_cast<std::int32_t>(*pid);
      std::function<Result<focus::GuardedOutcome>()> work = [plan, modifiers, target_pid,
                                                             window_id]() -> Result<focus::GuardedOutcome> {
        focus::GuardOptions options;
        return focus::run_x11_focus_guard(focus::ForegroundTarget{target_pid, window_id}, options,
                                          [&]() { return xtest_drag(plan, modifiers, false); });
      };
      auto step = timed_step<focus::GuardedOutcome>("foreground drag", limit, work, &failure);
      CursorGlide glide{key, root_from, root_to, duration, steps};
      auto joined = joined_with_glide(std::move(step), std::move(glide));
      auto outcome = co_await std::move(joined);
      if (!outcome) co_return task_error_result(failure);
      if (!*outcome) co_return input_error_result(outcome->error());
      pointer::record_cursor_position(key, root_to.first, root_to.second);
      // The drag landed; a focus that could not be given back is a warning,
      // never a failure an agent would retry.
      std::string text = "Dragged " + drag_words(button_name, *pid, from, to, duration, steps, "to pid ", "to") +
                         " (delivery_mode=foreground).";
      if ((*outcome)->restore_warning) text += " " + *(*outcome)->restore_warning;
      Json evidence{{"path", "x11_xtest_fg"}, {"verified", false}, {"delivery_mode", "foreground"}};
      core::ToolResult done = core::text_result(std::move(text));
      if (const auto& focus_outcome = (*outcome)->focus) {
        auto changes = focus::describe_focus_changes(*focus_outcome);
        if (!changes.empty()) done.content.push_back(core::ToolContent::text_item(changes));
        Json report = focus::focus_outcome_report(*focus_outcome);
        if (report.is_object()) {
          for (auto it = report.begin(); it != report.end(); ++it) evidence[it.key()] = it.value();
        }
      }
      co_return core::with_structured_content(std::move(done), evidence);
    }
    std::function<Result<MpxDragReport>()> work = [key, window_id, plan]() { return mpx_drag(key, window_id, plan); };
    std::optional<std::optional<Result<MpxDragReport>>> outcome;
    {
      // The cursor shows the held button while the gesture runs, whatever
      // its outcome.
      pointer::AgentCursorHold held(key);
      auto step = timed_step<MpxDragReport>("drag", limit, work, &failure);
      outcome.emplace(co_await std::move(step));
    }
    if (!*outcome) co_return task_error_result(failure);
    const auto& report = **outcome;
    if (!report) co_return input_error_result(report.error());
    show_cursor_pose(key, {double(report->screen_to.first), double(report->screen_to.second)});
    actions::MpxPointer evidence;
    evidence.screen_point = report->screen_to;
    evidence.window_point = actions::Point{input::to_pixel(to.first), input::to_pixel(to.second)};
    evidence.focus_unchanged = !report->focus_restored;
    // The start was under another window of the application (its dialog):
    // the gesture went to that window, and the agent is told which.
    if (report->own_window && *report->own_window != window_id)
      evidence.retargeted_to = actions::RetargetedWindow{report->own_title, *report->own_window};
    Json structured = actions::pointer_action_evidence(actions::PointerEvidence{evidence}, "background");
    pointer::PointerClickOutcome gesture;
    gesture.kind = pointer::PointerClickOutcome::Kind::mpx_pointer;
    gesture.pointer = evidence;
    co_return core::with_structured_content(
        core::text_result("Dragged " + summary + " with a real held pointer gesture " +
                          pointer::pointer_click_result_text(gesture, "background")),
        structured);
  }

  ToolContext context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_drag_tool(const std::shared_ptr<core::PlatformToolContext>& c) {
  return std::make_shared<DragTool>(c);
}

}  // namespace kiv::platform::drag
