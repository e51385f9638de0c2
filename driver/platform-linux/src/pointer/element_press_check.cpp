#include "pointer/element_press_check.hpp"

#include <nlohmann/json.hpp>

#include "element/element_value.hpp"
#include "input/click_evidence.hpp"
#include "pointer/pointer_common.hpp"
#include "tools/window_state.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::pointer {
namespace {

core::ToolResult refusal_with(std::string text, Json structured) {
  auto r = core::error_result_from_string(std::move(text));
  r.set_structured(std::move(structured));
  return r;
}

Json bounds_code(std::uint64_t index) {
  Json s = Json::object();
  s["code"] = "element_bounds_unavailable";
  s["effect"] = "none";
  s["element_index"] = index;
  return s;
}

std::string element_at(std::uint64_t index, std::uint32_t pid) {
  return "element [" + std::to_string(index) + "] (pid " + std::to_string(pid) + ")";
}

}  // namespace

PressBounds decide_press_bounds(const PressPlacement& placement, const std::string& role, std::optional<bool> showing,
                                std::optional<std::uint64_t> first_window_of_pid,
                                std::optional<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>>
                                    window_rect,
                                bool own_surface_at_centre, std::uint32_t pid) {
  PressBounds out;
  if (placement.token_window && *placement.token_window != 0) out.activation_window = placement.token_window;
  else if (placement.placed && placement.window != 0) out.activation_window = placement.window;
  else out.activation_window = first_window_of_pid;
  if (showing && !*showing) {
    out.reason = "the " + role + " is not showing (its menu or page is closed)";
    return out;
  }
  if (!placement.placed || placement.window == 0) {
    out.reason = "no usable on-screen bounds were resolved for it";
    return out;
  }
  const std::int32_t rx = round_pixel(placement.centre.first), ry = round_pixel(placement.centre.second);
  if (window_rect) {
    const auto [wx, wy, ww, wh] = *window_rect;
    const std::int64_t x = rx, y = ry;
    if (x >= wx && x < std::int64_t{wx} + ww && y >= wy && y < std::int64_t{wy} + wh) {
      out.usable = true;
      out.window = placement.window;
      out.centre = placement.centre;
      return out;
    }
  }
  // Outside its window: usable only on a window of the same process (an
  // open menu's popup); never on another application's window, the bare
  // desktop or off the screen.
  if (!own_surface_at_centre) {
    out.reason = "its centre (" + std::to_string(rx) + ", " + std::to_string(ry) + ") lies outside window " +
                 std::to_string(placement.window) + " and every popup of pid " + std::to_string(pid);
    return out;
  }
  out.usable = true;
  out.window = placement.window;
  out.centre = placement.centre;
  return out;
}

PressBounds check_press_bounds(const PressPlacement& placement, const core::CachedElement& element,
                               std::uint32_t pid) {
  std::optional<std::uint64_t> first;
  if (!(placement.token_window && *placement.token_window != 0) && !(placement.placed && placement.window != 0)) {
    auto windows = x11::x11_list_windows(pid);
    if (!windows.empty()) first = windows.front().window_id;
  }
  std::optional<bool> showing;
  if (element.accessible) {
    auto s = element::element_showing({element.accessible->bus_name, element.accessible->object_path});
    if (s) showing = *s;
  }
  std::optional<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>> rect;
  bool own_surface = false;
  if (placement.placed && placement.window != 0 && !(showing && !*showing)) {
    if (auto info = x11::x11_window_info(placement.window)) rect = std::make_tuple(info->x, info->y, info->width, info->height);
    const std::int32_t rx = round_pixel(placement.centre.first), ry = round_pixel(placement.centre.second);
    const bool inside = rect && rx >= std::get<0>(*rect) && ry >= std::get<1>(*rect) &&
                        std::int64_t{rx} < std::int64_t{std::get<0>(*rect)} + std::get<2>(*rect) &&
                        std::int64_t{ry} < std::int64_t{std::get<1>(*rect)} + std::get<3>(*rect);
    if (!inside && !input::foreign_window_at_point(pid, rx, ry)) {
      for (const auto& p : x11::list_popup_windows()) {
        if (p.pid && *p.pid == pid && rx >= p.x && ry >= p.y && std::int64_t{rx} < std::int64_t{p.x} + p.width &&
            std::int64_t{ry} < std::int64_t{p.y} + p.height)
          own_surface = true;
      }
      if (!own_surface) own_surface = tools::window_of_pid_at_point(pid, rx, ry).has_value();
    }
  }
  return decide_press_bounds(placement, element.role, showing, first, rect, own_surface, pid);
}

std::string owner_description(const std::string& role, const std::string& name) {
  if (name.empty()) return role + " (unnamed)";
  return role + " \"" + name + "\"";
}

core::ToolResult point_owned_refusal(std::uint64_t index, std::uint32_t pid, std::int32_t x, std::int32_t y,
                                     const std::string& owner) {
  Json s = bounds_code(index);
  s["reason"] = "point_owned_by_another_element";
  s["owner"] = owner;
  return refusal_with("click: element [" + std::to_string(index) + "] (pid " + std::to_string(pid) +
                          ") has a snapshot frame at (" + std::to_string(x) + ", " + std::to_string(y) +
                          "), but that screen point is owned by " + owner +
                          " rather than the observed element; a real pointer click there would hit the wrong "
                          "control. Re-snapshot with get_window_state, or click by pixel from a screenshot.",
                      std::move(s));
}

core::ToolResult no_window_to_activate_refusal(std::uint64_t index, std::uint32_t pid, const std::string& reason) {
  Json s = bounds_code(index);
  s["reason"] = reason;
  return refusal_with("click: " + element_at(index, pid) + " has no usable on-screen bounds (" + reason + ") and pid " +
                          std::to_string(pid) + " has no window to activate; no input was sent.",
                      std::move(s));
}

core::ToolResult no_action_form_refusal(std::uint64_t index, std::uint32_t pid, const std::string& reason,
                                        std::uint8_t button, std::uint64_t count,
                                        const std::vector<std::string>& modifiers) {
  std::string clause;
  if (!modifiers.empty()) {
    clause = ", modifiers [";
    for (std::size_t i = 0; i < modifiers.size(); ++i) clause += (i ? ", \"" : "\"") + modifiers[i] + "\"";
    clause += "]";
  }
  Json s = bounds_code(index);
  s["reason"] = reason;
  s["suggestion"] = "open the containing menu first, or re-snapshot with get_window_state and click by x/y";
  return refusal_with("click: " + element_at(index, pid) + " has no usable on-screen bounds (" + reason +
                          "); a real pointer click cannot reach it and this click shape (button " +
                          std::to_string(button) + " \xC3\x97 " + std::to_string(count) + clause +
                          ") has no AT-SPI action form. No input was sent. Open the containing menu first, "
                          "re-snapshot with get_window_state, or click by pixel from a screenshot.",
                      std::move(s));
}

core::ToolResult action_fallback_failed_refusal(std::uint64_t index, std::uint32_t pid, const std::string& reason,
                                                const std::string& error) {
  Json s = bounds_code(index);
  s["reason"] = reason;
  s["ax_error"] = error;
  return refusal_with("click: " + element_at(index, pid) + " has no usable on-screen bounds (" + reason +
                          ") and its AT-SPI action failed (" + error +
                          "); no input was sent. Open the containing menu first, re-snapshot with get_window_state, "
                          "or click by pixel from a screenshot.",
                      std::move(s));
}

std::optional<TargetBox> point_in_bounds(const std::optional<core::ElementRect>& extents,
                                         std::pair<double, double> point) {
  if (!extents || extents->width == 0 || extents->height == 0) return std::nullopt;
  const double ex = extents->x, ey = extents->y, ew = extents->width, eh = extents->height;
  if (point.first < ex || point.first > ex + ew || point.second < ey || point.second > ey + eh) return std::nullopt;
  return TargetBox{ex, ey, ew, eh};
}

}  // namespace kiv::platform::pointer
