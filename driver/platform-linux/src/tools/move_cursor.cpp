// move_cursor: moves the agent's own cursor, never the person's pointer,
// unless the call asks for desktop scope, which moves the desktop's real
// pointer (XTest, or the virtual pointer on native Wayland) under the
// interaction lock and the screen-lock check.
#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "compositor/niri.hpp"
#include "drag/desktop_pointer_move.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "input/wayland_pointer.hpp"
#include "input/xtest.hpp"
#include "keyboard/key_schema.hpp"
#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/core/pipeline/action_projection.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/animate_cursor.hpp"
#include "pointer/pointer_common.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "tools/window_owner_check.hpp"
#include "x11/translate_to_root.hpp"

namespace kiv::platform::drag {
namespace {

using core::Task;
using core::ToolDescriptor;
using namespace std::chrono_literals;

ToolResult with_record(ToolResult r, core::DeliveryPath path, core::RequestedDelivery requested) {
  core::ExecutionRecord record;
  record.effect = contract::ActionEffect::unverifiable;
  record.requested_delivery = requested;
  record.delivery_mode = contract::ActionDeliveryMode::not_applicable;
  record.path = path;
  r.execution = std::make_shared<const core::ExecutionRecord>(std::move(record));
  return r;
}

// The record's requested delivery is the pipeline's exact reading of the
// arguments; only the hover choice reads delivery_mode in any letter case.
core::RequestedDelivery requested_delivery(const Json& args) { return core::requested_delivery_mode(args); }

class MoveCursorTool final : public core::DriverTool {
 public:
  explicit MoveCursorTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override {
    // What agents read: by default only the drawn agent cursor moves. The
    // catalogue entry still types the desktop path's input (desktop_move).
    static const ToolDescriptor d = [] {
      Json props = Json::object();
      props["x"] = Json{{"type", "number"},
                        {"description",
                         "Destination X. Window target: window screenshot pixels. No target: screen coordinates of "
                         "the agent cursor overlay. Desktop scope: get_desktop_state screenshot pixels."}};
      props["y"] = Json{{"type", "number"}, {"description", "Destination Y, in the same space as x."}};
      props["session"] = keyboard::session_arg_schema();
      props["cursor_id"] = Json{{"type", "string"}, {"description", "Cursor instance to move. Default: 'default'."}};
      Json scope = Json::object();
      scope["type"] = "string";
      scope["enum"] = Json::array({"window", "desktop"});
      scope["default"] = "window";
      scope["description"] =
          "\"window\" (default) moves only the agent cursor overlay; \"desktop\" moves the real OS pointer.";
      props["scope"] = std::move(scope);
      Json schema = Json::object();
      schema["type"] = "object";
      schema["required"] = Json::array({"x", "y"});
      schema["properties"] = std::move(props);
      schema["additionalProperties"] = false;
      return tools::make_descriptor(
          "move_cursor",
          "Move the synthetic agent cursor without changing the user's pointer. With target {kind: \"window\", "
          "pid, window_id}, x/y are window screenshot pixels (as for click); on Hyprland the background app is "
          "also hovered through Kiv's own input seat, so hover styles, hover-only controls and tooltips appear "
          "while the user's pointer stays put, and the result says whether the app saw the hover "
          "(hover_delivered). Without a target, x/y are screen coordinates for the overlay only. Only an explicit "
          "scope=desktop request moves the real OS pointer in get_desktop_state coordinates.",
          std::move(schema), tools::Hints{false, false, true, false});
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args_in, const core::CallContext&) override {
    const Json args = args_in;
    if (tools::optional_string_arg(args, "scope") == std::optional<std::string>("desktop")) {
      auto r = co_await desktop_move(args);
      co_return r;
    }
    const std::string key = core::cursor_session_key(args);
    auto pid = tools::u64_arg(args, "pid");
    auto window = tools::u64_arg(args, "window_id");
    if (pid && window) {
      if (*pid > 0xffffffffu) co_return core::error_result_from_str("move_cursor: pid out of range");
      auto x = core::require_f64_arg(args, "x");
      if (!x) co_return std::move(x).error();
      auto y = core::require_f64_arg(args, "y");
      if (!y) co_return std::move(y).error();
      auto scale = resolve_action_window(context_, args, static_cast<std::uint32_t>(*pid), *window);
      if (!scale) co_return std::move(scale).error();
      const double lx = *x * *scale, ly = *y * *scale;
      // The hover the input plug-in's lane sends goes only into a window of the pid.
      if (!foreground_mode(args) && lane::hyprland_input_plugin_enabled()) {
        auto owned = tools::check_window_owner("move_cursor", static_cast<std::uint32_t>(*pid), *window);
        if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
      }
      // The agent's cursor names the window and glides to the point on the
      // screen when the point can be placed there. On native Wayland a point
      // the compositor cannot place ends the call; on X11 it only skips the
      // glide.
      const std::uint32_t p = static_cast<std::uint32_t>(*pid);
      const std::uint64_t w = *window;
      const bool native = session::cached_wayland_session().native();
      std::function<Result<std::pair<double, double>>()> place = [p, w, lx, ly,
                                                                  native]() -> Result<std::pair<double, double>> {
        if (native) {
          // niri places the point by its own layout and its refusal ends the
          // call. Elsewhere the compositor's report of the window (sway, the
          // shell helper) places it, else the session's window list
          // (Hyprland), and a window nobody knows keeps the rounded point.
          if (!compositor::wayland_native_input_active()) {
            auto g = input::wayland_window_point_to_global(p, w, input::to_pixel(lx), input::to_pixel(ly));
            if (g) return std::make_pair(double(g->first), double(g->second));
          }
          auto g = lane::drag_point_to_global(w, lx, ly);
          if (!g) return fail(g.error());
          return std::make_pair(double(g->first), double(g->second));
        }
        if (w > 0xffffffffu) return fail("window " + std::to_string(w) + " is not an X11 window");
        return x11::x11_translate_to_root(static_cast<std::uint32_t>(w), lx, ly);
      };
      std::string place_failure;
      auto placed = co_await tools::run_blocking<Result<std::pair<double, double>>>(place, &place_failure);
      if (native && !placed) co_return task_error_result(place_failure);
      if (native && !*placed) co_return pointer::outcome_from_input_error(placed->error());
      pointer::send_agent_cursor_update(key, pointer::WindowUpdate{w});
      if (placed && *placed) {
        auto gliding = pointer::move_agent_cursor_step(key, **placed);
        co_await std::move(gliding);
      }
      const std::string m = "Agent cursor '" + key + "' moved over window " + std::to_string(w) + " at (" +
                            no_decimals(*x) + ", " + no_decimals(*y) + ")";
      auto report = co_await hover(args, p, w, lx, ly);
      co_return hover_note_result(m, args, report);
    }
    const double x = number_arg(args, "x").value_or(0), y = number_arg(args, "y").value_or(0);
    pointer::send_agent_cursor_update(key, pointer::WindowUpdate{0});
    auto gliding = pointer::move_agent_cursor_step(key, {x, y});
    co_await std::move(gliding);
    co_return with_record(core::text_result("Agent cursor '" + key + "' moved to (" + one_decimal(x) + ", " +
                                            one_decimal(y) + "); the user pointer was unchanged."),
                          core::DeliveryPath::agent_cursor_overlay, requested_delivery(args));
  }

 private:
  // What the app saw of a window-path move: the hover through the compositor
  // input plug-in's isolated lane, when one is admitted for the caller.
  struct HoverReport {
    enum class Kind { delivered, none, uncertain } kind = Kind::none;
    std::string failure;
  };

  static Task<HoverReport> hover(const Json& args, std::uint32_t pid, std::uint64_t window, double lx, double ly) {
    HoverReport none;
    if (foreground_mode(args) || !lane::hyprland_input_plugin_enabled()) co_return none;
    lane::IsolatedInputAction action;
    action.kind = lane::IsolatedInputAction::Kind::hover;
    action.x = lx;
    action.y = ly;
    auto label = lane::lane_session_arg(args);
    auto started = lane::spawn_admitted_route(args, [label, pid, window, action](const lane::CancelFlag& cancel) {
      return lane::send_isolated_input_action(label, pid, window, action, nullptr, cancel, false);
    });
    if (std::holds_alternative<core::ToolResult>(started)) co_return none;
    auto& route = std::get<lane::AdmittedRoute>(started);
    auto cancel = route.cancel;
    lane::RouteAnswer answer = co_await std::move(route.answer);
    cancel->store(true);
    HoverReport out;
    if (auto* failure = std::get_if<std::string>(&answer)) {
      out.kind = HoverReport::Kind::uncertain;
      out.failure = *failure;
    } else if (auto& reply = std::get<lane::LaneResult<Json>>(answer); !reply) {
      out.kind = HoverReport::Kind::uncertain;
      out.failure = reply.error().text();
    } else {
      const auto ok = reply->find("ok");
      out.kind = ok != reply->end() && ok->is_boolean() && ok->get<bool>() ? HoverReport::Kind::delivered
                                                                            : HoverReport::Kind::none;
    }
    co_return out;
  }

  static ToolResult hover_note_result(const std::string& m, const Json& args, const HoverReport& report) {
    switch (report.kind) {
      case HoverReport::Kind::delivered:
        return with_record(core::text_result(m + ", and hovered the app there through Kiv's own input seat; the "
                                                 "user's pointer, focus and windows did not change. Hover styles, "
                                                 "hover-only controls and tooltips react to it. Call "
                                                 "get_window_state to see them."),
                           core::DeliveryPath::linux_hyprland_isolated_input, requested_delivery(args));
      case HoverReport::Kind::uncertain:
        return with_record(core::text_result(m + ". The background hover may or may not have reached the app (" +
                                             report.failure + "); read the window again before relying on it."),
                           core::DeliveryPath::linux_hyprland_isolated_input, requested_delivery(args));
      case HoverReport::Kind::none: break;
    }
    return with_record(core::text_result(m + "; the user's pointer did not move. The app saw no hover: only the "
                                             "drawn agent cursor moved. To reveal hover-only controls, read them "
                                             "with get_window_state and act on their element tokens; for a web "
                                             "page use the browser tools. A desktop-scope move_cursor moves the "
                                             "user's real pointer, so use it only when nobody is using this "
                                             "screen."),
                       core::DeliveryPath::agent_cursor_overlay, requested_delivery(args));
  }

  Task<ToolResult> desktop_move(const Json& args) {
    Json clean = typed_contract_arguments("move_cursor", args);
    auto input = contract::read<contract::MoveCursorInput>(clean);
    if (!input) co_return core::invalid_arguments_result("move_cursor", input.error());
    const std::int32_t xi = input::to_pixel(input->x), yi = input::to_pixel(input->y);
    const bool native = session::cached_wayland_session().native();
    // The point names pixels of the desktop capture; the pointer goes to the
    // screen point under it.
    std::function<Result<core::DeliveryPath>()> work = [xi, yi, native]() -> Result<core::DeliveryPath> {
      // A scope already out of time answers as such, before a layout read
      // could fail on the spent deadline with a reader's own words.
      if (auto ctx = session::current_action_context(); ctx && (ctx->cancelled() || ctx->expired()))
        return fail(session::foreground_timeout_error());
      auto at = actions::desktop_point_on_screen(xi, yi);
      if (!at) return fail(at.error());
      return desktop_pointer_move(at->first, at->second, native);
    };
    std::string failure;
    auto outcome = co_await timed_step<core::DeliveryPath>("move_cursor", 12000ms, work, &failure);
    if (!outcome) co_return task_error_result(failure);
    if (!*outcome) {
      const auto& e = (*outcome).error();
      // Only a text that starts with the refusal word is that refusal.
      if (e.kind() == ErrorKind::foreground_timeout || e.message().rfind("foreground_timeout", 0) == 0 ||
          e.message().rfind("foreground_unavailable", 0) == 0)
        co_return pointer::outcome_from_input_error(e);
      co_return core::error_result_from_string(e.message());
    }
    co_return with_record(core::text_result("Moved the real desktop pointer to (" + std::to_string(xi) + ", " +
                                            std::to_string(yi) + ")."),
                          **outcome, requested_delivery(args));
  }

  ToolContext context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_move_cursor_tool(const std::shared_ptr<core::PlatformToolContext>& c) {
  return std::make_shared<MoveCursorTool>(c);
}

}  // namespace kiv::platform::drag
