#include "tools/wayland_delivery.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "actions/delivery_paths.hpp"
#include "actions/foreground_scroll_task.hpp"
#include "atspi/native/frame_origin.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "drag/drag_tool_support.hpp"
#include "atspi/native/full_walk_hit.hpp"
#include "element/keyboard_steps.hpp"
#include "focus/compositor_guard.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "pointer/pointer_common.hpp"
#include "session/wayland_session.hpp"
#include "tools/pointer_scope.hpp"
#include "tools/timed_wheel_step.hpp"
#include "keyboard/key_outcomes.hpp"
#include "tools/set_value_report.hpp"

namespace kiv::platform::tools {

namespace {

using actions::RequestedMode;

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string mode_word(RequestedMode mode) { return mode == RequestedMode::foreground ? "foreground" : "background"; }

// A refusal code keeps its outcome shape; other failures are the tool's error.
ToolResult failure_result(const std::string& tool, const Error& e) {
  if (e.message().rfind("foreground_timeout", 0) == 0 || e.message().rfind("foreground_unavailable", 0) == 0)
    return pointer::outcome_from_input_error(e);
  return core::error_result_from_string(tool + " failed: " + e.message());
}

ToolResult delivered(std::string text, const input::WaylandDelivery& d, RequestedMode mode) {
  if (d.restore_warning) text += " " + *d.restore_warning;
  auto r = core::text_result(std::move(text));
  Json s = Json::object();
  s["path"] = d.route;
  // The input went through the person's seat to the confirmed window; what
  // the application did with it is read back by the caller, not here.
  s["verified"] = false;
  s["effect"] = "unverifiable";
  s["delivery_mode"] = d.route == actions::path::wayland_activate ? std::string("foreground") : mode_word(mode);
  if (d.screen_point) s["screen_point"] = Json::array({d.screen_point->first, d.screen_point->second});
  if (d.restore_warning) s["focus_restore_warning"] = *d.restore_warning;
  r.set_structured(std::move(s));
  return r;
}

// A click the walked-tree route activated: the action was dispatched to the
// element under the point; what it did is for the caller to read back.
ToolResult atspi_clicked(const WaylandPointerCall& call, const atspi::HitActivation& hit) {
  std::string text = "Clicked at (" + one_decimal(call.x) + ", " + one_decimal(call.y) + ") \xC3\x97 1 in window " +
                     std::to_string(call.window) + " through accessibility (" + std::string(actions::path::wayland_atspi) +
                     "); hit: " + hit.role + " \"" + hit.name + "\" action=" + hit.action +
                     "; the AT-SPI action was dispatched, not verified \xE2\x80\x94 confirm with a screenshot.";
  auto r = core::text_result(std::move(text));
  Json s = Json::object();
  s["path"] = std::string(actions::path::wayland_atspi);
  s["verified"] = false;
  s["effect"] = "unverifiable";
  s["delivery_mode"] = mode_word(call.mode);
  s["hit"] = Json{{"role", hit.role}, {"name", hit.name}, {"action", hit.action}, {"path", hit.path}};
  r.set_structured(std::move(s));
  return r;
}

// The guarded compositor run of the key and typing roads. A restore that
// failed after the input went out is a warning, not a failure: the input
// is not to be sent again.
Result<WaylandKeyDelivery> compositor_run(std::uint32_t pid, std::uint64_t window,
                                          const std::function<Result<std::uint8_t>()>& body) {
  WaylandKeyDelivery out;
  focus::ForegroundTarget target{static_cast<std::int32_t>(pid), window};
  auto r = focus::run_compositor_focus_guard(target, [&]() -> Result<Done> {
    auto sent = body();
    if (!sent) return fail(sent.error());
    out.backend = *sent;
    return Done{};
  });
  if (!r) {
    const std::string landed = "the input was sent, but the prior focus could not be restored";
    if (r.error().message().rfind(landed, 0) != 0) return fail(r.error());
    out.delivery.restore_warning = r.error().message();
  }
  out.delivery.route = std::string(actions::path::wayland_activate);
  return out;
}

// `on_failure`, when given, answers the step's error (after the time-out
// translation) in place of the road's common failure result.
template <class Work>
Task<ToolResult> run_road(std::string tool, std::string label, Work work,
                          std::function<ToolResult(const input::WaylandDelivery&)> on_success,
                          std::function<ToolResult(const Error&)> on_failure = {}) {
  // Parameters live in the frame; nothing here refers to the caller's locals.
  ScopedStep step(label);
  auto job = [scope = step.scope(), work]() -> Result<input::WaylandDelivery> {
    ScopeEntry entered(scope);
    return work();
  };
  std::string failure;
  auto done = co_await run_blocking<Result<input::WaylandDelivery>>(job, &failure);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done) {
    Error e = step.translate((*done).error());
    if (on_failure) co_return on_failure(e);
    co_return failure_result(tool, e);
  }
  if ((*done)->route == actions::path::background_unavailable)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  co_return on_success(**done);
}

}  // namespace

std::string via_backend_suffix(std::uint8_t backend) {
  switch (backend) {
    case 0: return " (via niri's keyboard)";
    case 1: return " (via Wayland virtual-keyboard)";
    case 2: return " (via libei)";
    case 3: return " (via kiv-compositor)";
    default: return "";
  }
}

Result<WaylandKeyDelivery> wayland_element_keys(std::uint32_t pid, std::uint64_t window,
                                                const std::vector<std::vector<std::string>>& chords,
                                                const std::optional<element::FocusTarget>& element,
                                                std::optional<std::uint64_t> element_row) {
  return compositor_run(pid, window, [&]() -> Result<std::uint8_t> {
    std::uint8_t backend = 255;
    for (std::size_t i = 0; i < chords.size(); ++i) {
      // The element takes the focus once, before the first chord.
      element::StepTarget step{pid, window, i == 0 ? element : std::nullopt, element_row};
      auto sent = element::focus_element_then_send_input(chords[i], step);
      if (!sent) {
        if (i == 0 || sent.error().kind() == ErrorKind::input_may_have_landed) return fail(sent.error());
        return fail(input_may_have_landed(std::to_string(i) + " of " + std::to_string(chords.size()) +
                                          " key chords were sent before: " + sent.error().message()));
      }
      backend = *sent;
    }
    return backend;
  });
}

atspi::HitOutcome wayland_atspi_point_click(std::uint32_t pid, std::uint64_t window, double x, double y) {
  // The walk publishes element frames on the desktop: the window point is
  // placed there the way the pointer roads place it. On Hyprland the walk
  // places them at the origin of the client with exactly this address and
  // pid, so the point is placed at that same origin.
  std::optional<std::pair<std::int32_t, std::int32_t>> global;
  if (session::cached_wayland_session().hyprland()) {
    if (auto origin = atspi::window_frame_origin(pid, window, std::nullopt))
      global = std::make_pair(static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                  std::int64_t{origin->first} + pointer::round_pixel(x), INT32_MIN, INT32_MAX)),
                              static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                  std::int64_t{origin->second} + pointer::round_pixel(y), INT32_MIN, INT32_MAX)));
  } else if (auto placed =
                 input::wayland_window_point_to_global(pid, window, pointer::round_pixel(x), pointer::round_pixel(y))) {
    global = *placed;
  }
  if (!global) return atspi::Declined{};
  return atspi::walked_point_activation(pid, window, global->first, global->second);
}

Task<std::optional<ToolResult>> plugin_lane_atspi_click(std::uint32_t pid, std::uint64_t window, double x, double y) {
  auto job = [pid, window, x, y] { return wayland_atspi_point_click(pid, window, x, y); };
  std::string failure;
  auto hit = co_await run_blocking<atspi::HitOutcome>(job, &failure);
  if (!hit) co_return std::nullopt;
  if (std::holds_alternative<atspi::HitActivation>(*hit)) {
    auto r = core::text_result("Dispatched AT-SPI click.");
    r.set_structured(Json{{"path", std::string(actions::path::wayland_atspi)}, {"verified", false},
                          {"effect", "unverifiable"}});
    co_return r;
  }
  if (auto* e = std::get_if<Error>(&*hit); e && e->kind() == ErrorKind::input_may_have_landed)
    co_return pointer::action_sent_unknown_result("the point (" + one_decimal(x) + ", " + one_decimal(y) + ")",
                                                  e->message());
  co_return std::nullopt;
}

Task<ToolResult> wayland_pointer_click_road(WaylandPointerCall call) {
  if (call.mode != RequestedMode::foreground && call.button == 1 && call.count == 1 && call.modifiers.empty()) {
    // A plain background click: the element under the point is activated
    // through accessibility when it can be; otherwise the roads below.
    auto job = [call] { return wayland_atspi_point_click(call.pid, call.window, call.x, call.y); };
    std::string failure;
    auto hit = co_await run_blocking<atspi::HitOutcome>(job, &failure);
    if (hit) {
      if (auto* activated = std::get_if<atspi::HitActivation>(&*hit)) co_return atspi_clicked(call, *activated);
      if (auto* e = std::get_if<Error>(&*hit); e && e->kind() == ErrorKind::input_may_have_landed)
        co_return core::error_result_from_string(call.tool + " failed: " + e->message());
    }
  }
  auto work = [call]() {
    return input::wayland_coordinate_click(call.pid, call.window, call.x, call.y, call.button, call.count,
                                           call.modifiers, call.mode == RequestedMode::foreground);
  };
  const auto mode = call.mode;
  auto success = [call, mode](const input::WaylandDelivery& d) {
    std::string verb = call.tool == "right_click" ? "Right-clicked" : call.tool == "double_click" ? "Double-clicked"
                                                                                                    : "Clicked";
    std::string text = verb + " at (" + one_decimal(call.x) + ", " + one_decimal(call.y) + ")";
    if (call.tool == "click") text += " \xC3\x97 " + std::to_string(call.count);
    text += " in window " + std::to_string(call.window) + " through the Wayland compositor (" + d.route + ").";
    return delivered(std::move(text), d, mode);
  };
  std::function<ToolResult(const input::WaylandDelivery&)> on_success = success;
  auto road = run_road(call.tool, call.tool == "click" ? "foreground click" : call.tool, work, on_success);
  auto result = co_await std::move(road);
  co_return result;
}

Task<ToolResult> wayland_key_road(std::string tool, std::uint32_t pid, std::uint64_t window,
                                  std::vector<std::vector<std::string>> chords, RequestedMode mode,
                                  std::optional<element::FocusTarget> element,
                                  std::optional<std::uint64_t> element_row) {
  if (mode != RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  auto backend = std::make_shared<std::uint8_t>(255);
  auto work = [pid, window, chords, element, element_row, backend]() -> Result<input::WaylandDelivery> {
    auto sent = wayland_element_keys(pid, window, chords, element, element_row);
    if (!sent) return fail(sent.error());
    *backend = sent->backend;
    return sent->delivery;
  };
  // The last chord names the result: modifiers first, the key last.
  const std::vector<std::string> last = chords.empty() ? std::vector<std::string>{} : chords.back();
  const std::string key = last.empty() ? std::string() : last.back();
  std::function<ToolResult(const input::WaylandDelivery&)> on_success;
  std::function<ToolResult(const Error&)> on_failure;
  // The row the call's element token names, for a stale element.
  const std::uint64_t row = element_row.value_or(element && element->index ? *element->index : 0);
  if (tool == "press_key") {
    on_success = [key, backend](const input::WaylandDelivery& d) {
      std::string text = "Pressed key '" + key + "'" + via_backend_suffix(*backend) + ".";
      if (d.restore_warning) text += " Warning: " + *d.restore_warning + ".";
      return core::text_result(std::move(text));
    };
    on_failure = [element, row](const Error& e) {
      if (element && e.kind() == ErrorKind::cached_element_gone)
        return stale_element_token_result("press_key", row, e.message());
      return core::error_result_from_string(e.message());
    };
  } else {
    // The chord as the hotkey names it: the modifiers and the key joined by
    // "+", a chord without modifiers starting with the plus sign.
    std::string chord_text;
    for (std::size_t i = 0; i + 1 < last.size(); ++i) chord_text += last[i] + "+";
    if (last.size() <= 1) chord_text = "+";
    chord_text += key;
    const std::string action = "Pressed " + chord_text + " on pid " + std::to_string(pid);
    on_success = [action, mode](const input::WaylandDelivery& d) {
      keyboard::KeyDelivery delivery;
      delivery.kind = keyboard::KeyDelivery::Kind::other;
      delivery.other_mode = mode;
      if (d.restore_warning) {
        delivery.guarded.emplace();
        delivery.guarded->restore_warning = d.restore_warning;
      }
      return keyboard::key_action_result(action, delivery);
    };
    // A gone element is a stale token, as press_key says; every other
    // failure is an input outcome.
    on_failure = [element, row](const Error& e) {
      if (element && e.kind() == ErrorKind::cached_element_gone)
        return stale_element_token_result("hotkey", row, e.message());
      return pointer::outcome_from_input_error(e);
    };
  }
  auto road = run_road(tool, tool, work, on_success, on_failure);
  auto result = co_await std::move(road);
  co_return result;
}

Task<ToolResult> wayland_scroll_road(std::uint32_t pid, std::uint64_t window,
                                     std::optional<std::pair<std::int32_t, std::int32_t>> point, std::string direction,
                                     std::uint32_t ticks, RequestedMode mode) {
  if (mode != RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  // The wheel is a task of its own on the blocking pool, carrying the step's
  // action context there; its time grows with the ticks.
  const std::chrono::milliseconds limit(12000 + 40 * std::uint64_t{ticks});
  ScopedStep step("scroll", limit);
  auto wheel = [task = actions::ForegroundScrollTask{step.scope(), pid, window, point, direction, ticks}](
                   const std::shared_ptr<session::ActionContext>&) { return actions::run_foreground_scroll_task(task); };
  std::string failure;
  auto raced = raced_wheel_step<focus::GuardedOutcome>(step, "scroll", limit, wheel, &failure);
  auto done = co_await std::move(raced);
  if (!done) co_return core::error_result_from_string("Task error: " + failure);
  if (!*done) {
    Error e = step.translate((*done).error());
    if (e.message().rfind("foreground_timeout", 0) == 0 || e.message().rfind("foreground_unavailable", 0) == 0)
      co_return pointer::outcome_from_input_error(e);
    co_return core::error_result_from_string(e.message());
  }
  std::string text = "Scrolled " + direction + " " + std::to_string(ticks) + " ticks (delivery_mode=foreground).";
  Json s = Json::object();
  s["verified"] = false;
  s["delivery_mode"] = "foreground";
  // The wheel went out; a focus that could not be given back is said, not
  // hidden.
  if (const auto& warning = (**done).restore_warning) {
    text += " " + *warning;
    s["focus_restore_warning"] = *warning;
  }
  auto r = core::text_result(std::move(text));
  r.set_structured(std::move(s));
  co_return r;
}

Task<ToolResult> wayland_drag_road(WaylandDragCall call) {
  const bool inject = actions::inject_socket_configured();
  if (!inject && call.mode != RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  std::function<Result<input::WaylandDelivery>()> work = [call, inject]() -> Result<input::WaylandDelivery> {
    if (inject) {
      // The driver's compositor takes window points and names the process.
      auto sent = compositor::kiv_compositor_drag(call.pid, call.button, call.from, call.to,
                                                  static_cast<std::uint32_t>(call.steps),
                                                  std::chrono::milliseconds(call.duration_ms));
      if (!sent) return fail(sent.error());
      input::WaylandDelivery d;
      d.route = "wayland_kiv_compositor";
      return d;
    }
    const std::pair<std::int32_t, std::int32_t> from{pointer::round_pixel(call.from.first),
                                                     pointer::round_pixel(call.from.second)},
        to{pointer::round_pixel(call.to.first), pointer::round_pixel(call.to.second)};
    return input::wayland_foreground_drag(call.pid, call.window, from, to, call.button,
                                          static_cast<std::uint32_t>(call.steps),
                                          std::chrono::milliseconds(call.duration_ms));
  };
  std::string failure;
  const auto limit = drag::gesture_time_limit(call.duration_ms, call.steps);
  auto step = drag::timed_step<input::WaylandDelivery>("drag", limit, work, &failure);
  auto outcome = co_await std::move(step);
  if (!outcome) co_return drag::task_error_result(failure);
  if (!*outcome) co_return pointer::outcome_from_input_error((*outcome).error());
  std::string text = "\u2705 Posted drag (" + call.button_name + ") to pid " + std::to_string(call.pid) + " from (" +
                     drag::no_decimals(call.from.first) + ", " + drag::no_decimals(call.from.second) +
                     ") \u2192 (" + drag::no_decimals(call.to.first) + ", " + drag::no_decimals(call.to.second) +
                     ") in " + std::to_string(call.duration_ms) + "ms / " + std::to_string(call.steps) + " steps.";
  // The drag landed; a focus that could not be given back is told, not
  // turned into a failure an agent would retry.
  if ((*outcome)->restore_warning) text += " " + *(*outcome)->restore_warning;
  co_return core::text_result(std::move(text));
}

}  // namespace kiv::platform::tools
