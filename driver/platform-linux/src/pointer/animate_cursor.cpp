#include "pointer/animate_cursor.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "drag/gestures.hpp"
#include "input/wayland_pointer.hpp"
#include "input/xtest.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "wayland/virtual_pointer.hpp"
#include "x11/connection.hpp"
#include "x11/window_center.hpp"

namespace kiv::platform::pointer {
namespace {

bool finite(const std::optional<ScreenPoint>& p) {
  return p && std::isfinite(p->first) && std::isfinite(p->second);
}

std::optional<ScreenPoint> as_point(const Result<std::pair<std::int32_t, std::int32_t>>& p) {
  if (!p) return std::nullopt;
  return ScreenPoint{double(p->first), double(p->second)};
}

// A non-empty string argument.
std::optional<std::string> label_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ScreenPoint> real_pointer_position() {
  auto conn = x11::XConnection::open();
  if (!conn) return std::nullopt;
  auto p = conn->reply(xcb_query_pointer(conn->get(), conn->root()), xcb_query_pointer_reply, "QueryPointer");
  if (!p) return std::nullopt;
  return ScreenPoint{double((*p)->root_x), double((*p)->root_y)};
}

}  // namespace

std::optional<ScreenPoint> action_screen_point(const CursorActionTarget& target) {
  if (target.element) {
    auto window = target.window ? std::optional<std::uint64_t>(target.window) : std::nullopt;
    auto bounds = actions::resolve_target_bounds(target.pid, window, *target.element);
    if (!bounds) return std::nullopt;
    return actions::bounds_centre(*bounds);
  }
  if (target.window_point) {
    const auto [x, y] = *target.window_point;
    if (session::cached_wayland_session().native())
      return as_point(input::wayland_window_point_to_global(target.pid, target.window, input::to_pixel(x),
                                                            input::to_pixel(y)));
    return as_point(drag::window_point_to_root(target.window, x, y));
  }
  return std::nullopt;
}

CursorFallback agent_cursor_fallback_points(std::uint64_t window, std::uint32_t pid) {
  CursorFallback out;
  const bool native = session::cached_wayland_session().native();
  if (window != 0 && native) {
    // A compositor window of unknown size has no centre; its origin is not one.
    if (auto anchor = input::wayland_window_anchor(pid, window); anchor && *anchor)
      out.anchor = ScreenPoint{double((*anchor)->first), double((*anchor)->second)};
  } else if (window != 0 && window <= 0xffffffffu) {
    out.anchor = as_point(x11::x11_window_center(static_cast<std::uint32_t>(window)));
  }
  if (out.anchor) return out;
  if (native) {
    if (auto p = wayland::last_virtual_pointer_position()) out.pointer = ScreenPoint{double(p->first), double(p->second)};
  } else {
    out.pointer = real_pointer_position();
  }
  return out;
}

std::optional<ScreenPoint> cursor_destination(const std::optional<ScreenPoint>& target,
                                              const std::optional<ScreenPoint>& last, const CursorFallback& fallback) {
  for (const auto* p : {&target, &last, &fallback.anchor, &fallback.pointer})
    if (finite(*p)) return **p;
  return std::nullopt;
}

core::Task<void> move_agent_cursor_step(std::string key, ScreenPoint point) {
  // With no overlay to wait for, the glide is its recorded destination.
  move_agent_cursor_to(key, point);
  co_return;
}

core::Task<void> animate_agent_cursor(Json args, CursorActionTarget target) {
  auto label = label_arg(args, "session");
  if (!label) label = label_arg(args, "_session_id");
  if (!label && (!target.glide_without_session || !target.element)) co_return;
  const std::string key = label ? *label : core::cursor_session_key(args);
  std::optional<ScreenPoint> last;
  if (label) {
    if (auto entry = agent_cursor_entry(key)) last = entry->position;
  }
  auto locate = [target] { return action_screen_point(target); };
  auto located = co_await tools::run_blocking<std::optional<ScreenPoint>>(std::move(locate));
  std::optional<ScreenPoint> at = located ? *located : std::nullopt;
  CursorFallback fallback;
  if (!at && label && !finite(last)) {
    auto fall_back = [window = target.window, pid = target.pid] { return agent_cursor_fallback_points(window, pid); };
    auto found = co_await tools::run_blocking<CursorFallback>(std::move(fall_back));
    if (found) fallback = *found;
  }
  auto destination = cursor_destination(at, last, fallback);
  if (!destination) co_return;
  if (target.window != 0) send_agent_cursor_update(key, WindowUpdate{target.window});
  auto gliding = move_agent_cursor_step(key, *destination);
  co_await std::move(gliding);
}

}  // namespace kiv::platform::pointer
