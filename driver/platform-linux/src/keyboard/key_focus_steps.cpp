#include "keyboard/key_focus_steps.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "actions/route_outcome.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/gestures.hpp"
#include "element/element_focus.hpp"
#include "keyboard/key_outcomes.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/unmapped_point.hpp"
#include "tools/pointer_tools.hpp"
#include "tools/set_value_report.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::keyboard {

namespace {

// The focus a click gave moves to its widget a little later.
constexpr auto kFocusSettle = std::chrono::milliseconds(120);

constexpr const char* kPluginUnavailable = "production Hyprland input plugin is unavailable";

// Only the boolean true counts; a string "true" does not.
bool from_zoom_true(const Json* args) {
  if (!args || !args->is_object()) return false;
  auto it = args->find("from_zoom");
  return it != args->end() && it->is_boolean() && it->get<bool>();
}

ToolResult task_error(const std::string& failure) { return core::error_result_from_string("Task error: " + failure); }

}  // namespace

Json focus_click_args(const FocusClick& click) {
  Json out = Json::object();
  out["pid"] = click.pid;
  out["x"] = click.x;
  out["y"] = click.y;
  out["delivery_mode"] = click.foreground ? "foreground" : "background";
  if (click.window) out["window_id"] = *click.window;
  if (click.args && click.args->is_object()) {
    for (const char* key :
         {"session", "_session_id", "_transport_session_id", "cursor_id", "scope", "coordinate_frame"}) {
      auto it = click.args->find(key);
      if (it != click.args->end()) out[key] = *it;
    }
  }
  if (click.from_zoom) out["from_zoom"] = true;
  return out;
}

Task<FocusClicked> key_tool_focus_click(FocusClick click) {
  auto tool = tools::make_click_tool(click.context);
  const Json args = focus_click_args(click);
  // The click tool's own call body, in this call (not a second tool call).
  auto clicking = tool->call(args, click.call);
  ToolResult clicked = co_await std::move(clicking);
  FocusClicked out;
  if (clicked.error()) {
    out.refused = std::move(clicked);
    co_return out;
  }
  if (const Json* s = clicked.structured_json()) {
    auto it = s->find("window_point");
    if (it != s->end() && it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() &&
        (*it)[1].is_number_integer())
      out.window_point = std::make_pair((*it)[0].get<std::int32_t>(), (*it)[1].get<std::int32_t>());
  }
  // A timer of the call's own executor: no blocking thread waits for it, and
  // a call dropped meanwhile drops the wait.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer settle(executor, kFocusSettle);
  boost::system::error_code ec;
  co_await settle.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return out;
}

std::pair<std::int32_t, std::int32_t> clicked_point(const FocusClicked& clicked, const PixelPoint& given) {
  if (clicked.window_point) return *clicked.window_point;
  return {pointer::round_pixel(given.x), pointer::round_pixel(given.y)};
}

Task<std::optional<ToolResult>> key_tool_focus_step(KeyTarget target) {
  static const Json kNone = Json::object();
  const Json& args = target.args ? *target.args : kNone;
  if (!lane::hyprland_input_plugin_enabled()) co_return actions::unsupported_operation_outcome(kPluginUnavailable);
  if (target.point) {
    FocusClick click{target.context, target.args, target.window, target.point->x, target.point->y, target.pid,
                     true, from_zoom_true(target.args), target.call};
    auto clicking = key_tool_focus_click(std::move(click));
    auto clicked = co_await std::move(clicking);
    co_return std::move(clicked.refused);
  }
  if (!target.element) co_return std::nullopt;
  // The plug-in activates the exact window first: the accessibility focus
  // alone would leave the keys with whatever window the compositor focuses.
  lane::IsolatedInputAction activate;
  activate.kind = lane::IsolatedInputAction::Kind::activate;
  auto activating = lane::dispatch_hyprland_plugin_action(activate, args, target.window, target.pid);
  ToolResult activated = co_await std::move(activating);
  if (activated.error()) co_return activated;
  const element::FocusTarget focus = target.element->focus_target();
  const std::uint32_t pid = target.pid;
  auto job = [pid, focus] { return element::focus_element(static_cast<std::int32_t>(pid), focus); };
  auto focused = co_await tools::run_blocking<Result<bool>>(std::move(job));
  if (!focused || !*focused || !**focused) co_return actions::unsupported_operation_outcome("AT-SPI child focus failed");
  co_return std::nullopt;
}

Task<std::optional<ToolResult>> key_tool_element_focus(KeyTarget target) {
  static const Json kNone = Json::object();
  const Json& args = target.args ? *target.args : kNone;
  const std::uint32_t pid = target.pid;
  if (target.element) {
    const element::FocusTarget focus = target.element->focus_target();
    const std::uint64_t id = target.element->row;
    auto job = [pid, focus] { return element::focus_element(static_cast<std::int32_t>(pid), focus); };
    std::string failure;
    auto focused = co_await tools::run_blocking<Result<bool>>(std::move(job), &failure);
    if (!focused) co_return task_error(failure);
    if (!*focused) {
      const Error& e = focused->error();
      if (e.kind() == ErrorKind::cached_element_gone)
        co_return tools::stale_element_token_result("focus", id, e.message());
      co_return core::error_result_from_string(e.message());
    }
    if (!**focused)
      co_return core::error_result_from_string("AT-SPI Component.GrabFocus returned false for element " +
                                               std::to_string(id));
    co_return std::nullopt;
  }
  if (!target.point) co_return std::nullopt;

  // The point in the window's own pixels.
  const std::uint64_t window = target.window;
  double x = target.point->x, y = target.point->y;
  if (pointer::coordinate_frame_is_desktop(args)) {
    auto job = [window, x, y] { return drag::desktop_point_to_window_local(window, x, y); };
    std::string failure;
    auto mapped = co_await tools::run_blocking<Result<drag::PointF>>(std::move(job), &failure);
    if (!mapped) co_return task_error(failure);
    if (!*mapped) co_return pointer::unmapped_desktop_point_result(window, mapped->error());
    x = (*mapped)->first;
    y = (*mapped)->second;
  } else if (from_zoom_true(target.args)) {
    auto zoom = drag::lookup_zoom_map(target.context, args, pid, window);
    if (!zoom) co_return std::move(zoom).error();
    x = zoom->origin_x + x * zoom->scale;
    y = zoom->origin_y + y * zoom->scale;
  } else {
    auto scale = drag::resolve_action_window(target.context, args, pid, window);
    if (!scale) co_return std::move(scale).error();
    x *= *scale;
    y *= *scale;
  }
  auto job = [pid, x, y] { return compositor::kiv_compositor_click(pid, 1, 1, x, y); };
  std::string failure;
  auto clicked = co_await tools::run_blocking<Result<Done>>(std::move(job), &failure);
  if (!clicked) co_return task_error(failure);
  if (!*clicked) co_return core::error_result_from_string(clicked->error().message());
  co_return std::nullopt;
}

}  // namespace kiv::platform::keyboard
