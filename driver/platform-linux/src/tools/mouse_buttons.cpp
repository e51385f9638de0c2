// The held-button trio: mouse_button_down presses a button over a window
// point and leaves it held for the calling cursor, mouse_drag moves the
// held button, mouse_button_up releases it. Delivery is the session's own
// master pointer (real input that toolkits accept; the person's pointer
// never moves), or, with native Wayland input on, the cursor's persistent
// virtual pointer, which stays connected between the calls. Every answer
// carries the cursor's held-button state, and a hold ends by itself after a
// bound (see HeldButtonTable).
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "drag/cursor_glide.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "input/persistent_vptr.hpp"
#include "input/wayland_pointer.hpp"
#include "input/xtest.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/unmapped_point.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "tools/window_owner_check.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::drag {
namespace {

using actions::HeldButton;
using actions::MouseButton;
using core::Task;
using core::ToolDescriptor;
using namespace std::chrono_literals;

constexpr std::string_view kPointX =
    "Window-local pixel X of the target window's own get_window_state screenshot (0..screenshot_width). For "
    "get_desktop_state pixels pass scope:\"desktop\" (or coordinate_frame:\"desktop\").";
constexpr std::string_view kPointY =
    "Window-local pixel Y of the target window's own get_window_state screenshot (0..screenshot_height); see x.";

// A window-local point of a native Wayland window in the compositor's
// global pointer space. A window no compositor places, or one another
// process owns, is refused: the press would land somewhere unproven.
Result<std::pair<std::int32_t, std::int32_t>> wayland_global_point(std::uint32_t pid, std::uint64_t window,
                                                                   std::int32_t x, std::int32_t y) {
  return input::wayland_window_point_to_global(pid, window, x, y);
}

const tools::Hints kHints{false, true, false, true};

Json number_schema(std::string_view description) {
  return Json{{"type", "number"}, {"description", std::string(description)}};
}
Json integer_schema(std::string_view description) {
  return Json{{"type", "integer"}, {"description", std::string(description)}};
}

MouseButton button_of(const Json& args) {
  auto word = core::button_arg(args);
  if (word == "middle") return MouseButton::middle;
  if (word == "right") return MouseButton::right;
  return MouseButton::left;
}

std::uint8_t button_number(MouseButton b) {
  return b == MouseButton::middle ? 2 : b == MouseButton::right ? 3 : 1;
}

ToolResult with_state(ToolResult r, const actions::HeldButtonTable& table, const std::string& key) {
  return core::with_structured_content(std::move(r), actions::held_button_state_json(table, key));
}

ToolResult error_with_state(std::string text, const actions::HeldButtonTable& table, const std::string& key) {
  return with_state(core::error_result_from_string(std::move(text)), table, key);
}

// A recovery outcome that also says what the cursor holds (nothing, after a
// refused press): the outcome's keys first, then the held-button state.
ToolResult with_outcome_state(ToolResult r, const actions::HeldButtonTable& table, const std::string& key) {
  Json merged = r.structured_json() && r.structured_json()->is_object() ? *r.structured_json() : Json::object();
  const Json state = actions::held_button_state_json(table, key);
  for (auto it = state.begin(); it != state.end(); ++it)
    if (!merged.contains(it.key())) merged[it.key()] = it.value();
  r.set_structured(std::move(merged));
  return r;
}

// Nothing when pid and window_id agree with the held button.
std::optional<ToolResult> check_held_button_target(const Json& args, const std::string& key, const HeldButton& held,
                                                   const actions::HeldButtonTable& table) {
  if (!args.is_object()) return std::nullopt;
  if (auto it = args.find("pid"); it != args.end() && !it->is_null()) {
    auto pid = tools::non_negative_integer(*it);
    if (!pid) return error_with_state("Field pid has wrong type \u2014 expected integer", table, key);
    if (*pid > 0xffffffffu)
      return error_with_state("Field pid is out of range for u32: " + std::to_string(*pid), table, key);
    if (*pid != held.pid)
      return error_with_state("Cursor '" + key + "' is holding a button for pid " + std::to_string(held.pid) +
                                  ", not pid " + std::to_string(*pid) + ".",
                              table, key);
  }
  if (auto window = tools::u64_arg(args, "window_id"); window && *window != held.window_id)
    return error_with_state("Cursor '" + key + "' is holding a button for window_id " +
                                std::to_string(held.window_id) + ", not " + std::to_string(*window) + ".",
                            table, key);
  return std::nullopt;
}

// Screenshot (or zoom) pixels of the held window to its own coordinates.
Expected<PointF, ToolResult> map_window_pixels(const ToolContext& context, const Json& args, std::uint32_t pid,
                                               std::uint64_t window, double x, double y) {
  if (core::arg_bool(args, "from_zoom")) {
    auto zoom = lookup_zoom_map(context, args, pid, window);
    if (!zoom) return unexpected(std::move(zoom).error());
    return PointF{zoom->origin_x + x * zoom->scale, zoom->origin_y + y * zoom->scale};
  }
  auto scale = resolve_action_window(context, args, pid, window);
  if (!scale) return unexpected(std::move(scale).error());
  return PointF{x * *scale, y * *scale};
}

// A desktop point in the window's own coordinates. A press keeps the
// outcome of a time-out or a refused route; a release (`release`) reports
// every failure as an unmapped point.
Task<Expected<PointF, ToolResult>> map_desktop_point(std::uint64_t window, double x, double y, bool release) {
  std::string failure;
  auto job = [window, x, y] { return desktop_point_to_window_local(window, x, y); };
  auto mapped = co_await tools::run_blocking<Result<PointF>>(std::move(job), &failure);
  if (!mapped) co_return unexpected(task_error_result(failure));
  if (!*mapped)
    co_return unexpected(release ? unmapped_release_point_result(window, mapped->error().message())
                                 : pointer::unmapped_desktop_point_result(window, mapped->error()));
  co_return **mapped;
}

// The press point of a native Wayland window in the compositor's space, or
// the recovery outcome of a window it cannot place.
Task<Expected<std::pair<std::int32_t, std::int32_t>, ToolResult>> place_wayland_press(std::uint32_t pid,
                                                                                      std::uint64_t window,
                                                                                      std::int32_t x, std::int32_t y) {
  std::string failure;
  auto job = [pid, window, x, y] { return wayland_global_point(pid, window, x, y); };
  auto placed = co_await tools::run_blocking<Result<std::pair<std::int32_t, std::int32_t>>>(std::move(job), &failure);
  if (!placed) co_return unexpected(task_error_result(failure));
  if (!*placed) co_return unexpected(pointer::outcome_from_input_error(placed->error()));
  co_return **placed;
}

// A point of the held window on the screen (the root window), or none when
// the window cannot place it: the agent cursor is then left where it is.
Task<std::optional<pointer::ScreenPoint>> screen_point_of(std::uint64_t window, PointF p) {
  auto job = [window, p] { return window_point_to_root(window, p.first, p.second); };
  auto root = co_await tools::run_blocking<Result<PointI>>(std::move(job));
  if (!root || !*root) co_return std::nullopt;
  co_return pointer::ScreenPoint{double((*root)->first), double((*root)->second)};
}

// ---- mouse_button_down -------------------------------------------------------

class MouseButtonDownTool final : public core::DriverTool {
 public:
  explicit MouseButtonDownTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override {
    static const ToolDescriptor d = [] {
      Json props = Json::object();
      props["session"] = core::session_arg_schema_with_cursor();
      props["cursor_id"] = cursor_id_schema();
      props["pid"] = integer_schema("Target process ID.");
      props["window_id"] = integer_schema("Window id from list_windows.");
      props["x"] = number_schema(kPointX);
      props["y"] = number_schema(kPointY);
      props["coordinate_frame"] = coordinate_frame_schema();
      props["button"] = core::mouse_button_arg_schema();
      props["from_zoom"] = from_zoom_schema();
      Json schema{{"type", "object"},
                  {"required", Json::array({"pid", "window_id", "x", "y"})},
                  {"properties", std::move(props)},
                  {"additionalProperties", false}};
      return tools::make_descriptor(
          "mouse_button_down",
          "Press and hold a mouse button at (x,y) via background X11 delivery. Does not release the button; pair with "
          "mouse_drag / mouse_button_up. Returns the current held-button state.",
          std::move(schema), kHints);
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args_in, const core::CallContext&) override {
    const Json args = args_in;
    auto table = held_button_table(context_);
    const std::string key = core::cursor_session_key(args);
    if (table->find(key))
      co_return error_with_state("Cursor '" + key + "' already has a held mouse button. Call mouse_button_up first.",
                                 *table, key);
    auto pid = core::require_pid_arg(args);
    if (!pid) co_return std::move(pid).error();
    auto window = tools::u64_arg(args, "window_id");
    if (!window) co_return core::error_result_from_str("window_id is required on Linux.");
    const MouseButton button = button_of(args);
    const double x = core::arg_f64_or(args, "x", 0.0), y = core::arg_f64_or(args, "y", 0.0);
    PointF local;
    if (coordinate_frame_desktop(args)) {
      const std::uint64_t window_id = *window;
      auto mapped = co_await map_desktop_point(window_id, x, y, false);
      if (!mapped) co_return std::move(mapped).error();
      local = *mapped;
    } else {
      auto mapped = map_window_pixels(context_, args, *pid, *window, x, y);
      if (!mapped) co_return std::move(mapped).error();
      local = *mapped;
    }
    const std::uint64_t window_id = *window;
    auto owned = tools::check_window_owner("mouse_button_down", *pid, window_id);
    if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
    // The agent cursor points at the window and glides to the point.
    pointer::send_agent_cursor_update(key, pointer::WindowUpdate{window_id});
    {
      auto placing = screen_point_of(window_id, local);
      if (auto lead = co_await std::move(placing)) {
        drag_cursor_glide_step(key, *lead);
        pointer::send_agent_cursor_update(key, pointer::TargetPointUpdate{*lead});
      }
    }
    const bool native = session::cached_wayland_session().native();
    const std::int32_t ix = truncate_i32(local.first), iy = truncate_i32(local.second);
    const HeldButton record{*window, local.first, local.second, *pid, button};
    const std::uint32_t target_pid = *pid;
    // Native Wayland: the press goes to the compositor's global pointer
    // space. A window the compositor cannot place (or that another process
    // owns) ends the call before any input, with the recovery outcome.
    std::pair<std::int32_t, std::int32_t> global{ix, iy};
    if (native) {
      auto placing = place_wayland_press(target_pid, window_id, ix, iy);
      auto placed = co_await std::move(placing);
      if (!placed) co_return with_outcome_state(std::move(placed).error(), *table, key);
      global = *placed;
    }
    std::function<Result<Done>()> press = [table, key, window_id, global, ix, iy, button, record,
                                           native]() -> Result<Done> {
      if (native) {
        // The hold is recorded by the press itself, exactly when it stands.
        auto pressed = input::vptr_press_held_button(key, window_id, global, button_number(button),
                                                     [&] { table->record(key, record); });
        if (!pressed) return fail(wayland::classify_virtual_pointer_error(true, pressed.error()));
        return pressed;
      }
      auto pressed = mpx_held_press(key, window_id, ix, iy, button_number(button));
      // Recorded once the press went out, even when the call is late: the
      // state then tells the agent the button is down, and the hold's bound
      // lets it go.
      if (pressed || pressed.error().kind() == ErrorKind::input_may_have_landed) table->record(key, record);
      return pressed;
    };
    std::string failure;
    auto outcome = co_await timed_step<Done>("mouse_button_down", 12000ms, press, &failure);
    if (!outcome) co_return with_state(task_error_result(failure), *table, key);
    if (!*outcome) co_return error_with_state(outcome->error().message(), *table, key);
    {
      auto placing = screen_point_of(window_id, local);
      if (auto at = co_await std::move(placing)) {
        pointer::record_cursor_position(key, at->first, at->second);
        pointer::send_agent_cursor_update(key, pointer::PositionUpdate{*at, std::nullopt});
        pointer::send_agent_cursor_update(key, pointer::ButtonHeldUpdate{true});
      }
    }
    co_return with_state(core::text_result("\u2705 Cursor '" + key + "' held " +
                                           std::string(actions::mouse_button_word(button)) + " button down at (" +
                                           one_decimal(local.first) + ", " + one_decimal(local.second) + ")."),
                         *table, key);
  }

 private:
  ToolContext context_;
};

// ---- mouse_button_up ---------------------------------------------------------

class MouseButtonUpTool final : public core::DriverTool {
 public:
  explicit MouseButtonUpTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override {
    static const ToolDescriptor d = [] {
      Json props = Json::object();
      props["session"] = core::session_arg_schema_with_cursor();
      props["cursor_id"] = cursor_id_schema();
      props["pid"] = integer_schema("Optional process ID; must match the held button's target.");
      props["window_id"] = integer_schema("Optional window id; must match the held button's target.");
      props["x"] = number_schema(kPointX);
      props["y"] = number_schema(kPointY);
      props["coordinate_frame"] = coordinate_frame_schema();
      props["from_zoom"] = from_zoom_schema();
      Json schema{{"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
      return tools::make_descriptor("mouse_button_up",
                                    "Release a previously-held mouse button via background X11 delivery. If x/y are "
                                    "omitted, releases at the last held position. Returns the current held-button "
                                    "state.",
                                    std::move(schema), kHints);
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args_in, const core::CallContext&) override {
    const Json args = args_in;
    auto table = held_button_table(context_);
    const std::string key = core::cursor_session_key(args);
    auto held = table->find(key);
    const bool native = session::cached_wayland_session().native();
    if (!held && native) co_return co_await release_unrecorded(key, table);
    if (!held)
      co_return error_with_state("No mouse button is currently held for cursor '" + key + "'.", *table, key);
    if (auto refusal = check_held_button_target(args, key, *held, *table)) co_return std::move(*refusal);
    PointF point{held->x, held->y};
    const bool has_x = args.is_object() && args.contains("x"), has_y = args.is_object() && args.contains("y");
    if (number_arg(args, "x") && number_arg(args, "y") && coordinate_frame_desktop(args)) {
      const std::uint64_t held_window = held->window_id;
      const double dx = core::arg_f64_or(args, "x", held->x), dy = core::arg_f64_or(args, "y", held->y);
      auto mapped = co_await map_desktop_point(held_window, dx, dy, true);
      if (!mapped) co_return with_state(std::move(mapped).error(), *table, key);
      point = *mapped;
    } else if (has_x || has_y) {
      auto mapped = map_window_pixels(context_, args, held->pid, held->window_id, number_arg(args, "x").value_or(held->x),
                                      number_arg(args, "y").value_or(held->y));
      if (!mapped) co_return std::move(mapped).error();
      point = *mapped;
    }
    const HeldButton h = *held;
    pointer::send_agent_cursor_update(key, pointer::WindowUpdate{h.window_id});
    {
      auto placing = screen_point_of(h.window_id, point);
      if (auto lead = co_await std::move(placing)) drag_cursor_glide_step(key, *lead);
    }
    const std::int32_t ix = truncate_i32(point.first), iy = truncate_i32(point.second);
    std::function<Result<Done>()> release = [key, h, ix, iy, native]() -> Result<Done> {
      // The persistent pointer releases where it holds the button.
      if (native) return input::vptr_release_held_button(key, button_number(h.button));
      return mpx_held_release(key, h.window_id, ix, iy, button_number(h.button));
    };
    std::string failure;
    auto outcome = co_await timed_step<Done>("mouse_button_up", 12000ms, release, &failure);
    if (!outcome) co_return with_state(task_error_result(failure), *table, key);
    if (!*outcome) {
      // The pointer holds nothing for the cursor (its connection broke, or
      // it let go after its own bound): no button is down, so the record
      // goes instead of blocking the cursor's next press.
      if (native && !input::persistent_pointer_claimed(key)) table->forget(key);
      co_return error_with_state(outcome->error().message(), *table, key);
    }
    {
      auto placing = screen_point_of(h.window_id, point);
      if (auto at = co_await std::move(placing)) {
        pointer::record_cursor_position(key, at->first, at->second);
        pointer::send_agent_cursor_update(key, pointer::PositionUpdate{*at, std::nullopt});
      }
    }
    pointer::send_agent_cursor_update(key, pointer::ButtonHeldUpdate{false});
    table->forget(key);
    co_return with_state(core::text_result("\u2705 Cursor '" + key + "' released held " +
                                           std::string(actions::mouse_button_word(h.button)) + " button at (" +
                                           one_decimal(point.first) + ", " + one_decimal(point.second) + ")."),
                         *table, key);
  }

 private:
  // No record, native Wayland: the persistent pointer may still hold a button
  // a call pressed but could not record; it is released, whatever it is.
  static core::Task<ToolResult> release_unrecorded(std::string key, std::shared_ptr<actions::HeldButtonTable> table) {
    std::function<Result<input::HeldPointerEnded>()> end = [key]() { return input::persistent_vptr_end(key); };
    std::string failure;
    auto outcome = co_await timed_step<input::HeldPointerEnded>("mouse_button_up", 12000ms, end, &failure);
    if (!outcome) co_return with_state(task_error_result(failure), *table, key);
    if (!*outcome) co_return error_with_state(outcome->error().message(), *table, key);
    if (!(*outcome)->released)
      co_return error_with_state("No mouse button is currently held for cursor '" + key + "'.", *table, key);
    pointer::send_agent_cursor_update(key, pointer::ButtonHeldUpdate{false});
    co_return with_state(
        core::text_result("\u2705 Cursor '" + key + "' released a button an earlier call pressed but could not record."),
        *table, key);
  }

  ToolContext context_;
};

// ---- mouse_drag --------------------------------------------------------------

class MouseDragTool final : public core::DriverTool {
 public:
  explicit MouseDragTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override {
    static const ToolDescriptor d = [] {
      Json props = Json::object();
      props["session"] = core::session_arg_schema_with_cursor();
      props["cursor_id"] = cursor_id_schema();
      props["pid"] = integer_schema("Optional process ID; must match the held button's target.");
      props["window_id"] = integer_schema("Optional window id; must match the held button's target.");
      props["x"] = number_schema(kPointX);
      props["y"] = number_schema(kPointY);
      props["duration_ms"] = Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 10000},
                                  {"description", "Total drag duration. Default: 500."}};
      props["steps"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 200},
                            {"description", "Intermediate MotionNotify events. Default: 20."}};
      props["from_zoom"] = from_zoom_schema();
      Json schema{{"type", "object"},
                  {"required", Json::array({"x", "y"})},
                  {"properties", std::move(props)},
                  {"additionalProperties", false}};
      return tools::make_descriptor("mouse_drag",
                                    "Move a previously-held mouse button to a new point via background X11 delivery. "
                                    "Requires an active mouse_button_down state; does not release the button. Returns "
                                    "the updated held-button state.",
                                    std::move(schema), kHints);
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args_in, const core::CallContext&) override {
    const Json args = args_in;
    auto table = held_button_table(context_);
    const std::string key = core::cursor_session_key(args);
    auto held = table->find(key);
    if (!held)
      co_return error_with_state(
          "No mouse button is currently held for cursor '" + key + "'. Call mouse_button_down first.", *table, key);
    if (auto refusal = check_held_button_target(args, key, *held, *table)) co_return std::move(*refusal);
    const bool x_ok = number_arg(args, "x").has_value(), y_ok = number_arg(args, "y").has_value();
    if (!x_ok || !y_ok)
      co_return point_invalid_arguments("mouse_drag", x_ok   ? "x was given without y"
                                                      : y_ok ? "y was given without x"
                                                             : "no element_token and no x/y were given (a `target_id` "
                                                               "is not an element handle)");
    auto mapped = map_window_pixels(context_, args, held->pid, held->window_id, *number_arg(args, "x"),
                                    *number_arg(args, "y"));
    if (!mapped) co_return std::move(mapped).error();
    const PointF target = *mapped;
    // Bounded here as in the schema, so no call can hold the gesture for
    // longer whatever reaches the handler.
    const std::uint64_t duration = std::min<std::uint64_t>(core::arg_u64_or(args, "duration_ms", 500), kMaxDurationMs);
    const std::uint64_t steps = working_steps(core::arg_u64_or(args, "steps", 20));
    const bool native = session::cached_wayland_session().native();
    const HeldButton h = *held;
    auto completed = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Written by the step's thread, read here once the step is over; a step
    // that timed out may still be writing.
    struct EndedSlot {
      std::mutex mutex;
      std::optional<input::HeldPointerEnded> value;
    };
    auto ended = std::make_shared<EndedSlot>();
    const PointF start{h.x, h.y};
    // The agent cursor points at the window, glides to the held point and
    // shows the button held there.
    pointer::send_agent_cursor_update(key, pointer::WindowUpdate{h.window_id});
    {
      auto placing = screen_point_of(h.window_id, start);
      if (auto lead = co_await std::move(placing)) {
        drag_cursor_glide_step(key, *lead);
        pointer::record_cursor_position(key, lead->first, lead->second);
        pointer::send_agent_cursor_update(key, pointer::PositionUpdate{*lead, std::nullopt});
        pointer::send_agent_cursor_update(key, pointer::ButtonHeldUpdate{true});
      }
    }
    std::function<Result<Done>()> move = [key, h, target, duration, steps, completed, native,
                                          ended]() -> Result<Done> {
      const auto pause = std::chrono::milliseconds(duration / steps);
      // The cursor follows each delivered step, drawn where the window puts
      // the point on the screen (its origin is read once per drag).
      auto origin = window_point_to_root(h.window_id, 0, 0);
      PointF previous{h.x, h.y};
      for (std::uint64_t i = 1; i <= steps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(steps);
        const double px = h.x + (target.first - h.x) * t, py = h.y + (target.second - h.y) * t;
        Result<Done> moved = Done{};
        if (native) {
          auto global = wayland_global_point(h.pid, h.window_id, input::to_pixel(px), input::to_pixel(py));
          if (!global) return fail(global.error());
          std::optional<input::HeldPointerEnded> over;
          moved = input::vptr_move_held_button(key, global->first, global->second, &over);
          if (over) {
            std::lock_guard lock(ended->mutex);
            ended->value = std::move(over);
          }
        } else {
          moved = mpx_held_motion(key, h.window_id, input::to_pixel(px), input::to_pixel(py));
        }
        if (!moved) return moved;
        if (origin) {
          const pointer::ScreenPoint screen{double(origin->first) + input::to_pixel(px),
                                            double(origin->second) + input::to_pixel(py)};
          pointer::record_cursor_position(key, screen.first, screen.second);
          pointer::send_agent_cursor_update(
              key, pointer::GlideFrameUpdate{screen, pointer::step_heading(previous, {px, py})});
        }
        previous = {px, py};
        completed->store(i);
        if (pause.count() > 0) session::sleep_within_action(pause);
      }
      return Done{};
    };
    std::string failure;
    const auto limit = gesture_time_limit(duration, steps);
    auto outcome = co_await timed_step<Done>("mouse_drag", limit, move, &failure);
    if (!outcome) co_return with_state(task_error_result(failure), *table, key);
    std::optional<input::HeldPointerEnded> over;
    {
      std::lock_guard lock(ended->mutex);
      over = ended->value;
    }
    if (!*outcome && over) {
      // The pointer let go of the button (the compositor's layout changed
      // under the drag): the hold is over, and the drag went part of the way.
      table->forget(key);
      pointer::send_agent_cursor_update(key, pointer::ButtonHeldUpdate{false});
      Json state = actions::held_button_state_json(*table, key);
      state["effect"] = "partial";
      co_return core::with_structured_content(
          core::error_result_from_string("mouse_drag stopped after " + std::to_string(completed->load()) + " of " +
                                         std::to_string(steps) + " steps: " + over->detail),
          std::move(state));
    }
    if (!*outcome) co_return error_with_state(outcome->error().message(), *table, key);
    // The record moves to the end point (and its hold bound starts again),
    // unless the button was released meanwhile.
    if (table->find(key)) {
      HeldButton moved = h;
      moved.x = target.first;
      moved.y = target.second;
      table->record(key, moved);
    }
    {
      auto placing = screen_point_of(h.window_id, target);
      if (auto at = co_await std::move(placing)) {
        // The cursor rests at the target, turned the way the whole move went.
        const double heading = std::atan2(target.second - start.second, target.first - start.first);
        pointer::record_cursor_position(key, at->first, at->second);
        pointer::send_agent_cursor_update(key, pointer::PositionUpdate{*at, heading});
        pointer::send_agent_cursor_update(key, pointer::TargetPointUpdate{*at});
      }
    }
    co_return with_state(core::text_result("\u2705 Cursor '" + key + "' dragged held " +
                                           std::string(actions::mouse_button_word(h.button)) + " button to (" +
                                           one_decimal(target.first) + ", " + one_decimal(target.second) + ")."),
                         *table, key);
  }

 private:
  ToolContext context_;
};

}  // namespace

core::ToolResult unmapped_release_point_result(std::uint64_t window, const std::string& failure) {
  return core::error_result_from_string("desktop-frame coordinates could not be mapped into window " +
                                        std::to_string(window) + ": " + failure);
}

std::shared_ptr<core::DriverTool> make_mouse_button_down_tool(const std::shared_ptr<core::PlatformToolContext>& c) {
  return std::make_shared<MouseButtonDownTool>(c);
}
std::shared_ptr<core::DriverTool> make_mouse_button_up_tool(const std::shared_ptr<core::PlatformToolContext>& c) {
  return std::make_shared<MouseButtonUpTool>(c);
}
std::shared_ptr<core::DriverTool> make_mouse_drag_tool(const std::shared_ptr<core::PlatformToolContext>& c) {
  return std::make_shared<MouseDragTool>(c);
}

}  // namespace kiv::platform::drag
