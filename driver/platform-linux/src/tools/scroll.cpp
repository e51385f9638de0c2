// scroll: wheel steps over an element (its accessibility scroll first), at a
// point of an exact window, or at a point of the desktop. No route reads the
// scroll position back: wheel routes report their effect as unverifiable,
// the accessibility route how many scroll actions the application
// acknowledged.
#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "actions/background_refusal.hpp"
#include "actions/delivery_paths.hpp"
#include "actions/desktop_layout_readers.hpp"
#include "actions/process_tree.hpp"
#include "actions/outcome_json.hpp"
#include "actions/route_outcome.hpp"
#include "actions/toolkit_pointer_refusal.hpp"
#include "atspi/native/scroll.hpp"
#include "kiv/core/pipeline/action_projection.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "compositor/niri.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/gestures.hpp"
#include "focus/interaction_lock.hpp"
#include "pointer/unmapped_point.hpp"
#include "focus/screen_lock.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/animate_cursor.hpp"
#include "pointer/compositor_scroll.hpp"
#include "pointer/desktop_scroll.hpp"
#include "pointer/desktop_wayland.hpp"
#include "pointer/point_hit.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/pointer_delivery.hpp"
#include "pointer/scroll_input.hpp"
#include "session/wayland_session.hpp"
#include "tools/element_prechecks.hpp"
#include "tools/pointer_scope.hpp"
#include "tools/pointer_tools.hpp"
#include "tools/scroll_window.hpp"
#include "tools/tool_frame.hpp"
#include "tools/set_value_report.hpp"
#include "tools/timed_wheel_step.hpp"
#include "tools/wayland_delivery.hpp"
#include "tools/window_owner_check.hpp"
#include "tools/x11_ops.hpp"
#include "wayland/virtual_pointer.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

using pointer::RequestedMode;

constexpr const char* kDirections[] = {"up", "down", "left", "right"};

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint64_t>> inferred_scroll_window(
    std::uint32_t pid, const std::vector<SessionWindow>& windows, std::optional<std::uint64_t> active) {
  if (windows.empty()) return std::nullopt;
  const SessionWindow* chosen = nullptr;
  for (const auto& w : windows) {
    if (active && w.window_id == *active && (pid != 0 || w.pid)) chosen = &w;
  }
  if (pid == 0) {
    for (const auto& w : windows) {
      if (chosen) break;
      if (w.is_on_screen && w.pid) chosen = &w;
    }
    if (!chosen) return std::nullopt;
    return std::make_pair(*chosen->pid, chosen->window_id);
  }
  if (!chosen) {
    std::uint64_t best = 0;
    for (const auto& w : windows) {
      const std::uint64_t area = std::uint64_t(std::max(0, w.width)) * std::uint64_t(std::max(0, w.height));
      if (w.is_on_screen && (chosen == nullptr || area >= best)) {
        chosen = &w;
        best = area;
      }
    }
  }
  return std::make_pair(pid, chosen ? chosen->window_id : windows.front().window_id);
}

std::uint32_t scroll_wheel_ticks(std::uint64_t amount, bool page) {
  return static_cast<std::uint32_t>(page && compositor::wayland_native_input_active() ? amount * 3 : amount);
}

core::ToolResult atspi_scroll_result(const atspi::AtspiScrollOutcome& progress, bool foreground) {
  std::string text =
      progress.completed
          ? "AT-SPI acknowledged " + std::to_string(progress.acknowledged) +
                " scroll action(s); effect remains unverified."
          : "AT-SPI scroll stopped after " + std::to_string(progress.acknowledged) +
                " acknowledged action(s): " + progress.failure.value_or("unknown outcome") +
                ". Refresh state before another action.";
  core::ExecutionRecord record;
  record.path = core::DeliveryPath::linux_at_spi_action;
  record.effect = progress.completed || progress.acknowledged == 0 ? contract::ActionEffect::unverifiable
                                                                   : contract::ActionEffect::partial;
  record.delivery_mode = progress.completed ? (foreground ? contract::ActionDeliveryMode::foreground
                                                          : contract::ActionDeliveryMode::background)
                                            : contract::ActionDeliveryMode::unknown;
  if (progress.acknowledged > 0) record.delivered_count = progress.acknowledged;
  record.requested_delivery = foreground ? core::RequestedDelivery::foreground : core::RequestedDelivery::background;
  core::ToolResult r = progress.completed ? core::text_result(std::move(text))
                                          : core::error_result_from_string(std::move(text));
  if (auto projected = core::action_result_from_execution(record)) {
    if (auto json = actions::action_result_to_json(*projected)) r.set_structured(std::move(*json));
  }
  return r;
}

const core::ToolDescriptor& scroll_definition() {
  static const core::ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = Json{{"type", "string"},
                            {"description",
                             "For multi-call work, prefer a short public session label and repeat it on every call "
                             "that accepts it."}};
    props["cursor_id"] = Json{{"type", "string"}, {"description", "Optional multi-cursor instance id. Default: 'default'."}};
    props["pid"] = Json{{"type", "integer"},
                        {"description",
                         "Target process ID. Required unless scope is \"desktop\" or element_token is supplied (the "
                         "token carries the pid)."}};
    props["direction"] = Json{{"type", "string"},
                              {"enum", Json::array({"up", "down", "left", "right"})},
                              {"description", "Scroll direction."}};
    props["by"] = Json{{"type", "string"},
                       {"enum", Json::array({"line", "page"})},
                       {"description", "Scroll granularity. Default: line."}};
    props["amount"] = Json{{"type", "integer"},
                           {"minimum", 1},
                           {"maximum", 50},
                           {"description", "Number of scroll steps. Default: 3."}};
    props["window_id"] = Json{{"type", "integer"},
                              {"description",
                               "Window id from list_windows. Required with x/y; optional with element_token (the "
                               "token carries it)."}};
    props["element_token"] = core::element_handle_property_schema();
    props["x"] = Json{{"type", "number"},
                      {"description",
                       "Window-local screenshot-pixel X of the scroll target. Pass with y and without element_token."}};
    props["y"] = Json{{"type", "number"},
                      {"description",
                       "Window-local screenshot-pixel Y of the scroll target. Pass with x and without element_token."}};
    props["scope"] = Json{{"type", "string"},
                          {"enum", Json::array({"window", "desktop"})},
                          {"default", "window"},
                          {"description",
                           "Use \"desktop\" with x,y and no pid/window_id for get_desktop_state screen coordinates; it "
                           "always uses the real pointer, so it refuses an explicit delivery_mode \"background\" (omit "
                           "delivery_mode or pass \"foreground\"). Default \"window\"."}};
    props["coordinate_frame"] = pointer::coordinate_frame_schema();
    props["delivery_mode"] = pointer::delivery_mode_schema();
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"direction"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("scroll",
                           "Scroll the target pid's focused region via XSendEvent Button4/5. direction required; by "
                           "defaults to line, amount defaults to 3.",
                           std::move(schema), Hints{false, false, false, true});
  }();
  return d;
}

namespace {

std::string describe_value(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string \"" + v.get<std::string>() + "\"";
  if (v.is_array()) return "sequence";
  return "map";
}

// An enumeration value as a name or a single-key map with a null value.
Expected<std::string, std::string> read_variant(const Json& v, std::initializer_list<const char*> names) {
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return kiv::unexpected(std::string("invalid value: map, expected map with a single key"));
    if (!v.begin().value().is_null())
      return kiv::unexpected("invalid type: " + describe_value(v.begin().value()) + ", expected unit");
    word = v.begin().key();
  } else {
    return kiv::unexpected("invalid type: " + describe_value(v) + ", expected string or map");
  }
  std::string expected;
  for (const char* n : names) {
    if (word == n) return word;
    expected += (expected.empty() ? "" : ", ") + std::string("`") + n + "`";
  }
  if (names.size() > 1) expected = "one of " + expected;
  return kiv::unexpected("unknown variant `" + word + "`, expected " + expected);
}

core::ToolResult scroll_result(std::string text, Json structured, bool error = false) {
  core::ToolResult r = error ? core::error_result_from_string(std::move(text)) : core::text_result(std::move(text));
  r.set_structured(std::move(structured));
  return r;
}

std::chrono::milliseconds wheel_time_limit(std::uint64_t ticks) {
  return std::chrono::milliseconds(12000 + 40 * ticks);
}

bool foreground_refusal_text(const std::string& text) {
  return text.rfind("foreground_timeout", 0) == 0 || text.rfind("foreground_unavailable", 0) == 0;
}

Task<core::ToolResult> desktop_scroll(const Json& args, const std::string& cursor_key) {
  auto read = pointer::read_scroll_call_input(args);
  if (auto* refused = std::get_if<core::ToolResult>(&read)) co_return std::move(*refused);
  const contract::ScrollInput input = std::get<contract::ScrollInput>(read);
  const std::string direction(contract::word(input.direction));
  const std::uint64_t amount = std::clamp<std::uint64_t>(input.amount.value_or(3), 1, 50);
  const std::uint32_t ticks = scroll_wheel_ticks(amount, input.by == contract::ScrollGranularity::page);
  std::int32_t sx = pointer::round_pixel(input.x), sy = pointer::round_pixel(input.y);

  // Never into a locked session; on native Wayland the point is in the
  // desktop frame, which starts at the layout's origin.
  auto input_job = []() -> Result<actions::FrameOrigin> {
    if (auto refusal = focus::check_screen_lock(2, std::string("desktop input addresses no window")))
      return fail(*refusal);
    return actions::desktop_frame_origin();
  };
  std::string failure;
  auto origin = co_await run_blocking<Result<actions::FrameOrigin>>(input_job, &failure);
  if (!origin) co_return core::error_result_from_string("Task error: " + failure);
  if (!*origin) co_return core::error_result_from_string((*origin).error().message());
  const auto on_screen = actions::desktop_point_to_screen(**origin, sx, sy);
  sx = on_screen.first;
  sy = on_screen.second;

  // The agent's cursor shows where the wheel turns only for a named session.
  if (pointer::session_arg(args)) {
    auto gliding = pointer::move_agent_cursor_step(cursor_key, {double(sx), double(sy)});
    co_await std::move(gliding);
  }
  // The answer names the session's kind of desktop input, whichever of its
  // routes (the driver's compositor or the virtual pointer) turned the wheel.
  const std::string_view path = session::cached_wayland_session().native() ? actions::path::wayland_desktop
                                                                            : actions::path::xtest;
  const auto limit = wheel_time_limit(ticks);
  ScopedStep step("desktop scroll", limit);
  const pointer::DesktopScrollInput wheel{sx, sy, direction, ticks};
  // Raced against its limit: a wedged X server or compositor answers at the
  // limit, its sockets shut, and nothing of the step goes out later.
  auto work = [wheel](const std::shared_ptr<session::ActionContext>&) -> Result<std::string_view> {
    // Never inside another action's guarded foreground run: the wheel turns
    // under the person's real pointer. The screen may have locked since the
    // check before the agent's cursor moved.
    auto lock = focus::acquire_interaction_lock();
    if (!lock) return fail(lock.error());
    if (auto refusal = focus::check_screen_lock(2, std::string("desktop input addresses no window")))
      return fail(*refusal);
    return pointer::desktop_scroll_step(wheel);
  };
  auto raced = raced_wheel_step<std::string_view>(step, "desktop scroll", limit, work, &failure);
  auto done = co_await std::move(raced);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done) {
    Error e = step.translate((*done).error());
    if (foreground_refusal_text(e.message())) co_return pointer::outcome_from_input_error(e);
    co_return core::error_result_from_string(e.message());
  }
  Json s = Json::object();
  s["scope"] = "desktop";
  s["path"] = std::string(path);
  s["effect"] = "unverifiable";
  co_return scroll_result("Scrolled desktop " + direction + " \xC3\x97 " + std::to_string(amount) + ".", std::move(s));
}

// The element's point in the window's pixels: from its live accessible
// object, or from the bounds of its read when it has none.
struct ElementPoint {
  std::optional<std::pair<double, double>> point;
  std::optional<core::ToolResult> error;  // the Wayland and X11 routes' error
};
actions::TargetDescription scroll_target_description(const core::ResolvedElement& element) {
  actions::TargetDescription target;
  if (element.element.accessible)
    target.element = atspi::AtspiObjectRef{element.element.accessible->bus_name, element.element.accessible->object_path};
  else
    target.cached_bounds = element.element.bounds;
  target.in_web_document = element.element.in_web_document;
  return target;
}

Task<ElementPoint> element_window_point(std::uint32_t pid, core::ResolvedElement element, std::uint64_t window) {
  const actions::TargetDescription target = scroll_target_description(element);
  auto job = [pid, target, window] { return actions::element_point_in_window(pid, target, window); };
  std::string failure;
  auto placed = co_await run_blocking<Result<actions::WindowLocalPoint>>(job, &failure);
  ElementPoint out;
  if (!placed) {
    out.error = core::error_result_from_string("Scroll element coordinate task failed: " + failure);
  } else if (!*placed) {
    out.error = core::error_result_from_string("Could not resolve scroll element [" +
                                               std::to_string(element.window_id) +
                                               "] coordinates: " + (*placed).error().message());
  } else {
    out.point = std::make_pair((*placed)->x, (*placed)->y);
  }
  co_return out;
}

Task<core::ToolResult> scroll_call(std::shared_ptr<core::PlatformToolContext> context, Json args) {
  const std::string cursor_key = core::cursor_session_key(args);
  auto scope = args.is_object() ? args.find("scope") : args.end();
  if (args.is_object() && scope != args.end() && scope->is_string() && *scope == "desktop" && !args.contains("pid") &&
      !args.contains("window_id")) {
    auto r = co_await desktop_scroll(args, cursor_key);
    co_return r;
  }
  auto pid_read = core::require_pid_arg(args);
  if (!pid_read) co_return pid_read.error();
  std::uint32_t pid = *pid_read;
  auto direction_value = args.is_object() && args.contains("direction") ? args["direction"] : Json();
  if (!direction_value.is_string()) co_return core::error_result_from_string("Missing required string field: direction");
  const std::string direction = direction_value.get<std::string>();
  const std::uint64_t amount = std::clamp<std::uint64_t>(core::arg_u64_or(args, "amount", 3), 1, 50);
  Json by_value = args.contains("by") ? args["by"] : Json("line");
  auto by = read_variant(by_value, {"line", "page"});
  if (!by) co_return core::error_result_from_string("Invalid scroll by: " + by.error());
  const bool page = *by == "page";

  std::optional<core::ResolvedElement> element;
  if (context && context->snapshots) {
    auto target = context->snapshots->resolve_element_target(static_cast<std::int32_t>(pid), args);
    if (auto* refusal = std::get_if<core::ToolResult>(&target)) co_return std::move(*refusal);
    if (auto* e = std::get_if<core::ResolvedElement>(&target)) element = std::move(*e);
  }
  // The element must still belong to its window before anything is sent.
  if (element) {
    const std::string action = "scroll";
    auto proof = co_await run_blocking_membership_check(action, element, pid);
    if (proof) co_return std::move(*proof);
  }

  // The exact window.
  std::uint64_t window = 0;
  const bool native = session::cached_wayland_session().native();
  if (element) {
    window = element->window_id;
  } else if (auto w = u64_arg(args, "window_id")) {
    window = *w;
  } else if (native && session::cached_wayland_session().hyprland()) {
    // The Hyprland routes need an exact window; they refuse below.
  } else {
    const std::optional<std::uint32_t> filter = pid == 0 ? std::nullopt : std::optional<std::uint32_t>(pid);
    auto list_job = [filter] { return x11::x11_list_windows(filter); };
    auto listed = co_await run_blocking<std::vector<SessionWindow>>(list_job);
    const std::vector<SessionWindow> windows = listed ? *listed : std::vector<SessionWindow>{};
    std::optional<std::uint64_t> active;
    if (!windows.empty()) {
      if (auto a = x11::x11_active_window()) active = *a;
    }
    auto chosen = inferred_scroll_window(pid, windows, active);
    if (!chosen)
      co_return core::error_result_from_string("No windows found for pid " + std::to_string(pid) +
                                               ". Provide window_id.");
    pid = chosen->first;
    window = chosen->second;
  }
  const RequestedMode mode = pointer::delivery_mode_arg(args);
  // On Hyprland the compositor input plug-in's isolated lane takes
  // background wheel steps for the exact window.
  const bool plugin_lane = mode != RequestedMode::foreground && lane::hyprland_input_plugin_enabled();
  const bool window_exact = element.has_value() || u64_arg(args, "window_id").has_value();

  // The point, in the window's own pixels.
  const bool x_given = pointer::number_given(args, "x"), y_given = pointer::number_given(args, "y");
  std::optional<std::pair<double, double>> point;
  if (x_given && y_given) {
    double x = args["x"].get<double>(), y = args["y"].get<double>();
    if (pointer::coordinate_frame_is_desktop(args)) {
      auto map_job = [window, x, y] { return drag::desktop_point_to_window_local(window, x, y); };
      std::string failure;
      auto mapped = co_await run_blocking<Result<drag::PointF>>(map_job, &failure);
      if (!mapped) co_return core::error_result_from_string("Task error: " + failure);
      if (!*mapped) co_return pointer::unmapped_desktop_point_result(window, (*mapped).error());
      x = (*mapped)->first;
      y = (*mapped)->second;
    } else {
      if (!plugin_lane) {
        if (auto refusal = actions::background_delivery_refusal(mode, true)) co_return std::move(*refusal);
      }
      auto scale = drag::resolve_action_window(context, args, pid, window);
      if (!scale) co_return std::move(scale).error();
      x *= *scale;
      y *= *scale;
    }
    if (element)
      co_return core::error_result_from_string("Pass either element_token (ax) or x,y (px) to scroll, not both.");
    point = std::make_pair(x, y);
  } else if (x_given) {
    co_return pointer::pointer_invalid_arguments("scroll", "x was given without y");
  } else if (y_given) {
    co_return pointer::pointer_invalid_arguments("scroll", "y was given without x");
  }

  // A named session's cursor glides to where the wheel will turn before
  // anything is sent.
  if (pointer::session_arg(args)) {
    pointer::CursorActionTarget lead;
    lead.window = window;
    lead.pid = pid;
    if (element) lead.element = scroll_target_description(*element);
    if (point) lead.window_point = pointer::ScreenPoint{point->first, point->second};
    auto gliding = pointer::animate_agent_cursor(args, std::move(lead));
    co_await std::move(gliding);
  }

  if (!plugin_lane) {
    if (auto refusal = actions::chromium_background_refusal(pid, mode)) co_return *refusal;
  }

  // The accessibility scroll first, except for a WebKitGTK application on
  // native Wayland, whose web content does not scroll that way there.
  if (element && element->element.accessible && !(native && actions::has_webkit_helper_process(pid))) {
    const core::AccessibleRef ref = *element->element.accessible;
    auto scroll_job = [pid, ref, direction, amount, page]() -> Result<atspi::AtspiScrollOutcome> {
      auto identity = pointer::element_identity(pid, ref);
      if (!identity) return fail(identity.error());
      if (!*identity) return fail(cached_element_gone("the element is no longer in the application's tree"));
      return atspi::scroll_element(static_cast<std::int32_t>(pid), atspi::RecordedIdentity(**identity), direction,
                                   amount, page);
    };
    std::string failure;
    auto scrolled = co_await run_blocking<Result<atspi::AtspiScrollOutcome>>(scroll_job, &failure);
    if (!scrolled) {
      atspi::AtspiScrollOutcome none;
      none.failure = failure;
      co_return atspi_scroll_result(none, mode == RequestedMode::foreground);
    }
    if (*scrolled) co_return atspi_scroll_result(**scrolled, mode == RequestedMode::foreground);
    if ((*scrolled).error().kind() == ErrorKind::cached_element_gone)
      co_return stale_element_token_result("scroll", window, (*scrolled).error().message());
    // Otherwise the wheel over the element.
  }

  // On native Wayland the named window's owner is proven before any route
  // (on X11 below, after the toolkit refusals).
  if (native) {
    auto owned = check_window_owner("scroll", pid, element ? std::nullopt : u64_arg(args, "window_id"),
                                    "scroll the pid's own window");
    if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
  }
  if (actions::native_hyprland_session(mode)) {
    if (!window_exact)
      co_return actions::unsupported_operation_outcome("an exact window_id or window-bound element token is required");
    auto at = point;
    if (!at && element) {
      auto placing = element_window_point(pid, *element, window);
      ElementPoint placed = co_await std::move(placing);
      if (!placed.point) co_return actions::unsupported_operation_outcome("could not resolve exact element coordinates");
      at = placed.point;
    }
    auto plan = lane::plan_scroll_steps(at, direction, amount, page);
    if (!plan) co_return actions::unsupported_operation_outcome(plan.error());
    auto task = lane::dispatch_hyprland_plugin_actions(std::move(*plan), args, window, pid);
    auto r = co_await std::move(task);
    co_return r;
  }

  // The Wayland and X11 routes wheel over the element where no point is given.
  auto at = point;
  if (plugin_lane) {
    if (!window_exact)
      co_return actions::route_refusal_outcome("an exact window_id or window-bound element token is required");
    if (!at && element) {
      auto placing = element_window_point(pid, *element, window);
      ElementPoint placed = co_await std::move(placing);
      if (placed.error) co_return std::move(*placed.error);
      at = placed.point;
    }
    auto plan = lane::plan_scroll_steps(at, direction, amount, page);
    if (!plan) co_return actions::route_refusal_outcome(plan.error());
    auto label = lane::lane_session_arg(args);
    auto started = lane::spawn_admitted_route(
        args, [label, pid, window, steps = std::move(*plan)](const lane::CancelFlag& cancel) {
          return lane::send_isolated_scroll(label, pid, window, steps, cancel);
        });
    if (auto* refusal = std::get_if<core::ToolResult>(&started)) co_return std::move(*refusal);
    auto& route = std::get<lane::AdmittedRoute>(started);
    auto cancel = route.cancel;
    lane::RouteAnswer answer = co_await std::move(route.answer);
    cancel->store(true);
    if (auto* failure = std::get_if<std::string>(&answer))
      co_return actions::action_outcome_from_route_error(lane::route_error(*failure), 0);
    co_return actions::action_outcome_from_route_reply(std::get<lane::LaneResult<Json>>(answer), false);
  }

  if (actions::inject_socket_configured()) {
    // The driver's own compositor scrolls the target's surface itself, with
    // no focus change, at a point the call names: an element's position is
    // not exact enough to address a surface.
    if (!point) co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
    pointer::CompositorScrollRequest request;
    request.direction = direction;
    request.x = point->first;
    request.y = point->second;
    request.count = static_cast<std::uint32_t>(amount);
    request.pid = pid;
    std::string failure;
    auto job = [request] { return pointer::compositor_scroll_step(request); };
    auto done = co_await run_blocking<Result<Done>>(job, &failure);
    if (!done) co_return core::error_result_from_string("Task error: " + failure);
    if (!*done) co_return core::error_result_from_string((*done).error().message());
    Json s = Json::object();
    s["verified"] = false;
    s["delivery_mode"] = mode == RequestedMode::foreground ? "foreground" : "background";
    s["route"] = "kiv_compositor_inject";
    co_return scroll_result("Scrolled " + direction + " " + std::to_string(amount) +
                                " ticks (focus-free via kiv-compositor).",
                            std::move(s));
  }

  if (native) {
    if (auto refusal = actions::background_delivery_refusal(mode, false)) co_return std::move(*refusal);
    if (!at && element) {
      auto placing = element_window_point(pid, *element, window);
      ElementPoint placed = co_await std::move(placing);
      if (placed.error) co_return std::move(*placed.error);
      at = placed.point;
    }
    std::optional<std::pair<std::int32_t, std::int32_t>> pixel;
    if (at) pixel = std::make_pair(pointer::round_pixel(at->first), pointer::round_pixel(at->second));
    auto wayland = wayland_scroll_road(pid, window, pixel, direction, scroll_wheel_ticks(amount, page), mode);
    auto wayland_result = co_await std::move(wayland);
    co_return wayland_result;
  }

  // X11: an application that would lose the wheel steps in the background is
  // refused before any input.
  if (auto refusal = actions::webkitgtk_pointer_refusal(pid, mode)) co_return std::move(*refusal);
  if (auto refusal = actions::toolkit_pointer_refusal(pid, mode)) co_return std::move(*refusal);
  // A window the call names by its id must be the pid's own: every check
  // above was asked about the pid, and the wheel never turns in another
  // process's window. (An element's window is proven with the element; an
  // inferred one comes from the pid's own windows.)
  {
    auto owned = check_window_owner("scroll", pid, element ? std::nullopt : u64_arg(args, "window_id"),
                                    "scroll the pid's own window");
    if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
  }
  if (!at && element) {
    auto placing = element_window_point(pid, *element, window);
    ElementPoint placed = co_await std::move(placing);
    if (placed.error) co_return std::move(*placed.error);
    at = placed.point;
  }
  pointer::WheelRequest request;
  request.session_key = cursor_key;
  request.pid = pid;
  request.window = window;
  if (!pointer::wheel_button(direction)) co_return core::error_result_from_string("unsupported scroll direction");
  request.button = *pointer::wheel_button(direction);
  request.steps = amount;
  request.mode = mode;
  if (at) {
    request.window_point = {pointer::round_pixel(at->first), pointer::round_pixel(at->second)};
  } else {
    // No point: the middle of the window.
    if (auto info = x11::x11_window_info(window)) request.window_point = {info->width / 2, info->height / 2};
  }
  pointer::send_agent_cursor_update(cursor_key, pointer::WindowUpdate{window});
  ScopedStep step("scroll", wheel_time_limit(amount));
  std::string failure;
  auto wheel = [request](const std::shared_ptr<session::ActionContext>&) {
    return pointer::deliver_window_wheel(request);
  };
  auto raced = raced_wheel_step<pointer::WheelDelivery>(step, "scroll", wheel_time_limit(amount), wheel, &failure);
  auto done = co_await std::move(raced);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done) co_return pointer::outcome_from_input_error(step.translate((*done).error()));
  pointer::move_agent_cursor_to(cursor_key, {double((*done)->screen_point.first), double((*done)->screen_point.second)});
  const std::string word = mode == RequestedMode::foreground ? "foreground" : "background";
  Json s = Json::object();
  s["verified"] = false;
  s["effect"] = "unverifiable";
  s["delivery_mode"] = word;
  std::string text = "Sent " + std::to_string(amount) + " wheel detent(s) " + direction + " (delivery_mode=" + word +
                     "); the scroll position is not verified, so confirm it from fresh state.";
  if ((*done)->restore_warning) text += " " + *(*done)->restore_warning;
  co_return scroll_result(std::move(text), std::move(s));
}

class ScrollTool final : public core::DriverTool {
 public:
  explicit ScrollTool(std::shared_ptr<core::PlatformToolContext> context) : context_(std::move(context)) {}
  const core::ToolDescriptor& definition() const override { return scroll_definition(); }
  Task<core::ToolResult> call(const Json& args, const core::CallContext&) override {
    return scroll_call(context_, args);
  }

 private:
  std::shared_ptr<core::PlatformToolContext> context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_scroll_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<ScrollTool>(context);
}

}  // namespace kiv::platform::tools
