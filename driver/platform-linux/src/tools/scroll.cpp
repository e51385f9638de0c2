// scroll: wheel steps over an element (its accessibility scroll first), at a
// point of an exact window, or at a point of the desktop. No route reads the
// scroll position back: wheel routes report their effect as unverifiable,
// the accessibility route how many scroll actions the application
// acknowledged.
#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "actions/outcome_json.hpp"
#include "actions/route_outcome.hpp"
#include "atspi/native/scroll.hpp"
#include "kiv/core/pipeline/action_projection.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/screen_lock.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/compositor_scroll.hpp"
#include "pointer/point_hit.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/pointer_delivery.hpp"
#include "pointer/scroll_input.hpp"
#include "session/wayland_session.hpp"
#include "tools/pointer_scope.hpp"
#include "tools/pointer_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/wayland_delivery.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

using pointer::RequestedMode;

constexpr const char* kDirections[] = {"up", "down", "left", "right"};

}  // namespace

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

Task<core::ToolResult> desktop_scroll(const Json& args, const std::string& cursor_key) {
  auto read = pointer::read_scroll_call_input(args);
  if (auto* refused = std::get_if<core::ToolResult>(&read)) co_return std::move(*refused);
  const auto& input = std::get<contract::ScrollInput>(read);
  auto x = std::optional<double>(input.x), y = std::optional<double>(input.y);
  auto direction = std::optional<std::string>(std::string(contract::word(input.direction)));
  std::uint64_t amount = std::clamp<std::uint64_t>(input.amount.value_or(3), 1, 50);
  if (session::cached_wayland_session().native())
    co_return core::error_result_from_string("no desktop wheel route of this build reaches native Wayland");
  const std::int32_t sx = pointer::round_pixel(*x), sy = pointer::round_pixel(*y);
  pointer::move_agent_cursor_to(cursor_key, {*x, *y});
  const auto button = *pointer::wheel_button(*direction);
  ScopedStep step("desktop scroll", std::chrono::milliseconds(12000 + 40 * amount));
  std::string failure;
  auto job = [scope = step.scope(), sx, sy, button, amount]() -> Result<Done> {
    ScopeEntry entered(scope);
    // Never into a locked session, and never inside another action's guarded
    // foreground run: the wheel turns under the person's real pointer.
    if (auto refusal = focus::check_screen_lock(2, std::string("desktop input addresses no window")))
      return fail(*refusal);
    auto lock = focus::acquire_interaction_lock();
    if (!lock) return fail(lock.error());
    return pointer::xtest_wheel_at(sx, sy, button, amount);
  };
  auto done = co_await run_blocking<Result<Done>>(job, &failure);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done) {
    Error e = step.translate((*done).error());
    if (e.message().rfind("foreground_timeout", 0) == 0 || e.message().rfind("foreground_unavailable", 0) == 0)
      co_return pointer::outcome_from_input_error(e);
    co_return core::error_result_from_string(e.message());
  }
  Json s = Json::object();
  s["scope"] = "desktop";
  s["path"] = "xtest";
  s["effect"] = "unverifiable";
  co_return scroll_result("Scrolled desktop " + *direction + " \xC3\x97 " + std::to_string(amount) + ".", std::move(s));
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

  // The exact window.
  std::uint64_t window = 0;
  if (element) {
    window = element->window_id;
  } else if (auto w = u64_arg(args, "window_id")) {
    window = *w;
  } else if (session::cached_wayland_session().native() && session::cached_wayland_session().hyprland()) {
    // The Hyprland routes need an exact window; they refuse below.
  } else {
    auto list_job = [pid] { return x11::x11_list_windows(pid); };
    auto listed = co_await run_blocking<std::vector<SessionWindow>>(list_job);
    std::vector<SessionWindow> windows = listed ? *listed : std::vector<SessionWindow>{};
    if (windows.empty())
      co_return core::error_result_from_string("No windows found for pid " + std::to_string(pid) +
                                               ". Provide window_id.");
    auto active = x11::x11_active_window();
    const SessionWindow* chosen = nullptr;
    for (const auto& w : windows) {
      if (active && w.window_id == *active) chosen = &w;
    }
    if (!chosen) {
      std::uint64_t best = 0;
      for (const auto& w : windows) {
        std::uint64_t area = std::uint64_t(std::max(0, w.width)) * std::uint64_t(std::max(0, w.height));
        if (w.is_on_screen && (chosen == nullptr || area >= best)) {
          chosen = &w;
          best = area;
        }
      }
    }
    window = chosen ? chosen->window_id : windows.front().window_id;
  }
  const RequestedMode mode = pointer::delivery_mode_arg(args);

  // The point.
  const bool x_given = pointer::number_given(args, "x"), y_given = pointer::number_given(args, "y");
  std::optional<std::pair<double, double>> point;
  if (x_given && y_given) {
    double x = args["x"].get<double>(), y = args["y"].get<double>();
    if (pointer::coordinate_frame_is_desktop(args)) {
      auto origin_job = [window] { return pointer::window_point_to_screen(window, {0, 0}); };
      auto origin = co_await run_blocking<Result<std::pair<std::int32_t, std::int32_t>>>(origin_job);
      if (!origin) co_return core::error_result_from_string("Task error: the desktop point could not be mapped");
      if (!*origin)
        co_return core::error_result_from_string("desktop-frame coordinates could not be mapped into window " +
                                                 std::to_string(window) + ": " + (*origin).error().message());
      x -= (*origin)->first;
      y -= (*origin)->second;
    } else if (context && context->snapshots) {
      auto frame = context->snapshots->resolve_window_pixel_frame(
          static_cast<std::int32_t>(pid), window,
          args.contains("_session_id") && args["_session_id"].is_string()
              ? core::OwnerLabel(args["_session_id"].get<std::string>())
              : core::OwnerLabel());
      if (auto* f = std::get_if<core::WindowPixelFrame>(&frame)) {
        x *= f->pixel_scale;
        y *= f->pixel_scale;
      }
    }
    if (element)
      co_return core::error_result_from_string("Pass either element_token (ax) or x,y (px) to scroll, not both.");
    point = std::make_pair(x, y);
  } else if (x_given) {
    co_return pointer::pointer_invalid_arguments("scroll", "x was given without y");
  } else if (y_given) {
    co_return pointer::pointer_invalid_arguments("scroll", "y was given without x");
  }

  // On Hyprland the compositor input plug-in's isolated lane takes
  // background wheel steps for the exact window.
  const bool plugin_lane = mode != RequestedMode::foreground && lane::hyprland_input_plugin_enabled();
  const bool window_exact = element.has_value() || u64_arg(args, "window_id").has_value();
  if (!plugin_lane) {
    if (auto refusal = actions::chromium_background_refusal(pid, mode)) co_return *refusal;
  }

  // The accessibility scroll first.
  std::optional<std::pair<double, double>> element_center;
  if (element && element->element.accessible) {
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
    if ((*scrolled).error().kind() == ErrorKind::cached_element_gone) {
      Json s = Json::object();
      s["code"] = "stale_element_token";
      s["effect"] = "none";
      s["window_id"] = window;
      co_return scroll_result("scroll: the element token is stale (" + (*scrolled).error().message() +
                                  "); call get_window_state again for window " + std::to_string(window) + ".",
                              std::move(s), true);
    }
    // Otherwise the wheel over the element.
    auto place_job = [ref, window] { return pointer::element_placement(ref, window); };
    auto placed = co_await run_blocking<Result<pointer::ElementPlacement>>(place_job);
    if (!placed) co_return core::error_result_from_string("Scroll element coordinate task failed: " + failure);
    if (!*placed)
      co_return core::error_result_from_string("Could not resolve scroll element [" + std::to_string(window) +
                                               "] coordinates: " + (*placed).error().message());
    element_center = (*placed)->window_center;
  }

  if (actions::native_hyprland_session(mode)) {
    if (!window_exact)
      co_return actions::unsupported_operation_outcome("an exact window_id or window-bound element token is required");
    if (element && !point && !element_center)
      co_return actions::unsupported_operation_outcome("could not resolve exact element coordinates");
    auto plan = lane::plan_scroll_steps(point ? point : element_center, direction, amount, page);
    if (!plan) co_return actions::unsupported_operation_outcome(plan.error());
    auto task = lane::dispatch_hyprland_plugin_actions(std::move(*plan), args, window, pid);
    auto r = co_await std::move(task);
    co_return r;
  }
  if (plugin_lane) {
    if (!window_exact)
      co_return actions::route_refusal_outcome("an exact window_id or window-bound element token is required");
    auto plan = lane::plan_scroll_steps(point ? point : element_center, direction, amount, page);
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
    // no focus change.
    const auto at = point ? point : element_center;
    pointer::CompositorScrollRequest request;
    request.direction = direction;
    if (at) request.x = at->first, request.y = at->second;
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

  if (session::cached_wayland_session().native()) {
    // Native Wayland: the wheel through the guarded compositor run.
    const auto at = point ? point : element_center;
    std::optional<std::pair<std::int32_t, std::int32_t>> pixel;
    if (at) pixel = std::make_pair(pointer::round_pixel(at->first), pointer::round_pixel(at->second));
    auto wayland = wayland_scroll_road(pid, window, pixel, direction, static_cast<std::uint32_t>(amount), mode);
    auto wayland_result = co_await std::move(wayland);
    co_return wayland_result;
  }

  auto wheel_point = point ? point : element_center;
  pointer::WheelRequest request;
  request.session_key = cursor_key;
  request.pid = pid;
  request.window = window;
  request.button = pointer::wheel_button(direction).value_or(5);
  if (!pointer::wheel_button(direction)) co_return core::error_result_from_string("unsupported scroll direction");
  request.steps = amount;
  request.mode = mode;
  if (wheel_point) {
    request.window_point = {pointer::round_pixel(wheel_point->first), pointer::round_pixel(wheel_point->second)};
  } else {
    // No point: the middle of the window.
    if (auto info = x11::x11_window_info(window))
      request.window_point = {info->width / 2, info->height / 2};
  }
  pointer::send_agent_cursor_update(cursor_key, pointer::WindowUpdate{window});
  ScopedStep step("X11 wheel scroll", std::chrono::milliseconds(12000 + 40 * amount));
  std::string failure;
  auto job = [scope = step.scope(), request]() -> Result<pointer::WheelDelivery> {
    ScopeEntry entered(scope);
    return pointer::deliver_window_wheel(request);
  };
  auto done = co_await run_blocking<Result<pointer::WheelDelivery>>(job, &failure);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done) co_return pointer::outcome_from_input_error(step.translate((*done).error()));
  pointer::move_agent_cursor_to(cursor_key, {double((*done)->screen_point.first), double((*done)->screen_point.second)});
  const std::string word = mode == RequestedMode::foreground ? "foreground" : "background";
  Json s = Json::object();
  s["verified"] = false;
  s["effect"] = "unverifiable";
  s["delivery_mode"] = word;
  s["path"] = (*done)->route;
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
