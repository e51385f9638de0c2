#include "tools/wayland_delivery.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "actions/delivery_paths.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "input/wayland_pointer.hpp"
#include "pointer/pointer_common.hpp"
#include "tools/pointer_scope.hpp"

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

template <class Work>
Task<ToolResult> run_road(std::string tool, std::string label, Work work,
                          std::function<ToolResult(const input::WaylandDelivery&)> on_success) {
  // Parameters live in the frame; nothing here refers to the caller's locals.
  ScopedStep step(label);
  auto job = [scope = step.scope(), work]() -> Result<input::WaylandDelivery> {
    ScopeEntry entered(scope);
    return work();
  };
  std::string failure;
  auto done = co_await run_blocking<Result<input::WaylandDelivery>>(job, &failure);
  if (!done) co_return core::error_result_from_string("task error: " + failure);
  if (!*done) co_return failure_result(tool, step.translate((*done).error()));
  if ((*done)->route == actions::path::background_unavailable)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  co_return on_success(**done);
}

}  // namespace

Task<ToolResult> wayland_pointer_click_road(WaylandPointerCall call) {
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
                                  std::vector<std::vector<std::string>> chords, RequestedMode mode) {
  if (mode != RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  auto work = [pid, window, chords]() -> Result<input::WaylandDelivery> {
    input::WaylandDelivery last;
    for (const auto& keys : chords) {
      auto r = input::wayland_foreground_keys(pid, window, keys);
      if (!r) return r;
      last = *r;
      if (last.restore_warning) break;  // the focus is no longer ours to use
    }
    return last;
  };
  const auto count = chords.size();
  auto success = [tool, window, count, mode](const input::WaylandDelivery& d) {
    return delivered("Sent " + std::to_string(count) + (count == 1 ? " key chord" : " key chords") + " to window " +
                         std::to_string(window) + " through the Wayland compositor (" + d.route + ").",
                     d, mode);
  };
  std::function<ToolResult(const input::WaylandDelivery&)> on_success = success;
  auto road = run_road(tool, tool, work, on_success);
  auto result = co_await std::move(road);
  co_return result;
}

Task<ToolResult> wayland_type_road(std::uint32_t pid, std::uint64_t window, std::string text, RequestedMode mode) {
  if (mode != RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  auto work = [pid, window, text]() { return input::wayland_foreground_type(pid, window, text); };
  auto success = [window, mode, size = text.size()](const input::WaylandDelivery& d) {
    return delivered("Typed " + std::to_string(size) + " bytes of text into window " + std::to_string(window) +
                         " through the Wayland compositor (" + d.route + ").",
                     d, mode);
  };
  std::function<ToolResult(const input::WaylandDelivery&)> on_success = success;
  auto road = run_road("type_text", "type_text", work, on_success);
  auto result = co_await std::move(road);
  co_return result;
}

Task<ToolResult> wayland_scroll_road(std::uint32_t pid, std::uint64_t window,
                                     std::optional<std::pair<std::int32_t, std::int32_t>> point, std::string direction,
                                     std::uint32_t amount, RequestedMode mode) {
  if (mode != RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  auto work = [pid, window, point, direction, amount]() {
    return input::wayland_foreground_scroll(pid, window, point, direction, amount);
  };
  auto success = [window, direction, amount, mode](const input::WaylandDelivery& d) {
    return delivered("Scrolled " + direction + " by " + std::to_string(amount) + " in window " +
                         std::to_string(window) + " through the Wayland compositor (" + d.route + ").",
                     d, mode);
  };
  std::function<ToolResult(const input::WaylandDelivery&)> on_success = success;
  auto road = run_road("scroll", "scroll", work, on_success);
  auto result = co_await std::move(road);
  co_return result;
}

Task<ToolResult> wayland_drag_road(Json args, std::uint32_t pid, std::uint64_t window, RequestedMode mode) {
  if (mode != RequestedMode::foreground)
    co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  auto number = [&](const char* key) -> std::optional<double> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::nullopt;
    return args[key].get<double>();
  };
  const auto fx = number("from_x"), fy = number("from_y"), tx = number("to_x"), ty = number("to_y");
  if (!fx || !fy || !tx || !ty)
    co_return core::invalid_arguments_result("drag", "from_x, from_y, to_x and to_y are all required");
  // The same bounds as every drag: no path holds a button for long.
  const auto duration = std::chrono::milliseconds(std::min<std::uint64_t>(core::arg_u64_or(args, "duration_ms", 500), 10000));
  const auto steps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(core::arg_u64_or(args, "steps", 20), 1, 200));
  const std::string button_word = core::button_arg(args);
  const std::uint32_t button = button_word == "right" ? 3 : button_word == "middle" ? 2 : 1;
  const std::pair<std::int32_t, std::int32_t> from{pointer::round_pixel(*fx), pointer::round_pixel(*fy)},
      to{pointer::round_pixel(*tx), pointer::round_pixel(*ty)};
  auto work = [pid, window, from, to, button, steps, duration]() {
    return input::wayland_foreground_drag(pid, window, from, to, button, steps, duration);
  };
  auto success = [window, from, to, mode](const input::WaylandDelivery& d) {
    return delivered("Dragged in window " + std::to_string(window) + " from (" + std::to_string(from.first) + ", " +
                         std::to_string(from.second) + ") to (" + std::to_string(to.first) + ", " +
                         std::to_string(to.second) + ") through the Wayland compositor (" + d.route + ").",
                     d, mode);
  };
  std::function<ToolResult(const input::WaylandDelivery&)> on_success = success;
  auto road = run_road("drag", "drag", work, on_success);
  auto result = co_await std::move(road);
  co_return result;
}

}  // namespace kiv::platform::tools
