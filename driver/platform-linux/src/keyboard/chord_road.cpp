#include "keyboard/chord_road.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "actions/process_tree.hpp"
#include "actions/window_close.hpp"
#include "input/key_names.hpp"
#include "input/mpx_actions.hpp"
#include "input/pointer_target.hpp"
#include "input/xtest.hpp"
#include "keyboard/key_input.hpp"
#include "proc/text.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "pointer/animate_cursor.hpp"
#include "pointer/pointer_common.hpp"
#include "session/wayland_session.hpp"
#include "tools/element_prechecks.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::keyboard {

namespace {

bool is_number(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number();
}

}  // namespace

element::FocusTarget ElementTarget::focus_target() const {
  element::FocusTarget t;
  t.address = ref;
  t.recorded = element::RecordedElement{role, name};
  return t;
}

std::variant<std::monostate, ElementTarget, ToolResult> resolve_element_target(
    const std::shared_ptr<core::PlatformToolContext>& context, std::uint32_t pid, const Json& args) {
  if (!args.is_object() || (!args.contains("element_token"))) return std::monostate{};
  if (!context || !context->snapshots)
    return core::error_result_from_string("element_token cannot be resolved: this driver keeps no snapshots");
  auto resolved = context->snapshots->resolve_element_target(static_cast<std::int32_t>(pid), args);
  if (auto* refusal = std::get_if<ToolResult>(&resolved)) return std::move(*refusal);
  auto* element = std::get_if<core::ResolvedElement>(&resolved);
  if (element == nullptr) return std::monostate{};
  if (!element->element.accessible)
    return core::error_result_from_string("stale_element_token: the element of row [" + std::to_string(element->row) +
                                          "] has no AT-SPI address; re-snapshot with get_window_state.");
  ElementTarget t;
  t.ref = {element->element.accessible->bus_name, element->element.accessible->object_path};
  t.window_id = element->window_id;
  t.row = element->row;
  t.role = element->element.role;
  t.name = element->element.name;
  t.resolved = *element;
  return t;
}

Task<std::optional<ToolResult>> prove_element_target(std::string tool, const std::optional<ElementTarget>& element,
                                                     std::uint32_t pid) {
  if (!element || !element->resolved) return tools::run_blocking_membership_check(std::move(tool), std::nullopt, pid);
  return tools::run_blocking_membership_check(std::move(tool), element->resolved, pid);
}

std::optional<TargetWindow> choose_target_window(std::uint32_t pid) {
  auto listed = x11::x11_list_windows(pid == 0 ? std::nullopt : std::optional<std::uint32_t>(pid));
  if (listed.empty()) return std::nullopt;
  auto active = x11::x11_active_window();
  if (pid != 0) {
    for (const auto& w : listed)
      if (active && w.window_id == *active) return TargetWindow{pid, w.window_id, false};
    const session::SessionWindow* best = nullptr;
    std::uint64_t best_area = 0;
    for (const auto& w : listed) {
      if (!w.is_on_screen) continue;
      auto area = static_cast<std::uint64_t>(std::max(w.width, 0)) * static_cast<std::uint64_t>(std::max(w.height, 0));
      if (best == nullptr || area >= best_area) {
        best = &w;
        best_area = area;
      }
    }
    return TargetWindow{pid, best ? best->window_id : listed.front().window_id, false};
  }
  for (const auto& w : listed)
    if (active && w.window_id == *active && w.pid) return TargetWindow{*w.pid, w.window_id, false};
  for (const auto& w : listed)
    if (w.is_on_screen && w.pid) return TargetWindow{*w.pid, w.window_id, false};
  return std::nullopt;
}

Task<std::variant<TargetWindow, ToolResult>> target_window(std::uint32_t pid, std::optional<std::uint64_t> window_id,
                                                           const std::optional<ElementTarget>& element) {
  if (element) co_return TargetWindow{pid, element->window_id, true};
  if (window_id) co_return TargetWindow{pid, *window_id, true};
  auto job = [pid] { return choose_target_window(pid); };
  auto chosen = co_await tools::run_blocking<std::optional<TargetWindow>>(job);
  if (!chosen || !*chosen)
    co_return core::error_result_from_string("No windows found for pid " + std::to_string(pid) +
                                             ". Provide window_id.");
  co_return **chosen;
}

std::optional<ToolResult> background_key_refusals(std::uint32_t pid, RequestedMode mode,
                                                  const std::optional<AppFamily>& known, bool keys) {
  if (mode == RequestedMode::foreground) return std::nullopt;
  // The driver's own compositor sends keys focus-free; a uinput device that
  // reaches the X server is a real keyboard.
  const bool compositor = actions::inject_socket_configured();
  if (pid != 0 && !compositor) {
    const AppFamily family = known ? *known : read_app_family(pid);
    // A Chromium renderer drops keys from a second keyboard.
    if (family.chromium && !input::uinput_route_usable())
      return actions::background_unavailable_outcome(actions::BackgroundReason::chromium);
    // WebKitGTK's web process has no focus-free key route at all.
    if (family.webkit) return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  }
  // Any other native Wayland session has no background keyboard.
  if (keys && session::cached_wayland_session().native() && !compositor)
    return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
  return std::nullopt;
}

namespace {

// Trimmed of Unicode white space, ASCII letters lower-cased; the label keeps
// the caller's spelling.
std::string chord_name(std::string_view name) { return proc::ascii_lower(proc::trim(name)); }

bool one_of(const std::string& name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::string chord_label(const std::string& key, const std::vector<std::string>& modifiers) {
  std::string label;
  for (std::size_t i = 0; i < modifiers.size(); ++i) label += (i == 0 ? "" : "+") + modifiers[i];
  return label + "+" + key;
}

WmChordPlan classify_wm_chord(const std::string& key, const std::vector<std::string>& modifiers) {
  bool super = false, alt = false, ctrl = false, shift = false;
  for (const auto& m : modifiers) {
    const std::string n = chord_name(m);
    // "windows" is a modifier name of the chord tools and is pressed as Super,
    // so it is a Super chord here as well.
    if (one_of(n, {"win", "cmd", "meta", "super", "hyper", "super_l", "super_r", "command", "windows"})) super = true;
    if (one_of(n, {"alt", "alt_l", "alt_r", "option"})) alt = true;
    if (one_of(n, {"ctrl", "ctrl_l", "ctrl_r", "control"})) ctrl = true;
    if (one_of(n, {"shift", "shift_l", "shift_r"})) shift = true;
  }
  const std::string k = chord_name(key);
  if (super) return WmChordPlan::refuse;
  if (!alt) return WmChordPlan::none;
  if (ctrl) return WmChordPlan::refuse;
  if (k == "f4") return WmChordPlan::close;
  if (shift) return k == "tab" ? WmChordPlan::refuse : WmChordPlan::none;
  if (one_of(k, {"f5", "f7", "f8", "tab", "f10", "esc", "space", "escape"})) return WmChordPlan::refuse;
  return WmChordPlan::none;
}

ToolResult wm_chord_refusal(const std::string& label, std::uint32_t pid) {
  const std::string hint =
      label +
      " is a window-manager binding (mutter's passive grab on the core keyboard); a virtual-keyboard chord in "
      "background mode reaches the window, not the WM, so it would do nothing. Use the driver instead: launch_app / "
      "list_windows / bring_to_front to switch windows, hotkey alt+F4 (or kill_app) to close one, or retry with "
      "delivery_mode:\"foreground\".";
  Json s = Json::object();
  s["code"] = "wm_chord_unavailable";
  s["effect"] = "refused";
  s["verified"] = false;
  s["delivery_mode"] = "background";
  s["chord"] = label;
  s["hint"] = hint;
  return core::with_structured_content(
      core::error_result_from_string("Refused " + label + " on pid " + std::to_string(pid) + ": " + hint), s);
}

std::optional<ToolResult> plan_key_delivery(const std::string& key, const std::vector<std::string>& modifiers,
                                            std::uint64_t window, std::uint32_t pid, RequestedMode mode) {
  // The window manager's bindings are an X11 session's: the driver's own
  // compositor and native Wayland keyboards take the chord as given.
  if (mode == RequestedMode::foreground || session::cached_wayland_session().native() ||
      actions::inject_socket_configured())
    return std::nullopt;
  switch (classify_wm_chord(key, modifiers)) {
    case WmChordPlan::none:
      return std::nullopt;
    case WmChordPlan::close:
      return actions::request_window_close(chord_label(key, modifiers), window, pid);
    case WmChordPlan::refuse:
      break;
  }
  return wm_chord_refusal(chord_label(key, modifiers), pid);
}

namespace {

// Qt 5 or 6 by its GUI library; a process whose maps cannot be read is not.
bool maps_name_qt_gui(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (in && std::getline(in, line))
    if (line.find("libQt5Gui") != std::string::npos || line.find("libQt6Gui") != std::string::npos) return true;
  return false;
}

}  // namespace

bool qt_command_chord(const std::vector<std::string>& modifiers) {
  for (const auto& m : modifiers)
    if (is_command_modifier(m) && input::unicode_lower(m) != "shift") return true;
  return false;
}

std::optional<ToolResult> qt_shortcut_refusal(std::uint32_t pid, std::uint64_t window,
                                              const std::vector<std::string>& modifiers, RequestedMode mode) {
  if (mode == RequestedMode::foreground || pid == 0 || !qt_command_chord(modifiers)) return std::nullopt;
  // A native Wayland session never reaches here with an X11 Qt window.
  if (session::cached_wayland_session().native()) return std::nullopt;
  if (!maps_name_qt_gui(pid)) return std::nullopt;
  if (input::uinput_route_usable()) return std::nullopt;
  // The active window takes the shortcut from any keyboard.
  if (auto active = x11::x11_active_window(); active && *active == window) return std::nullopt;
  return actions::background_unavailable_outcome(actions::BackgroundReason::qt_shortcut);
}

std::variant<std::optional<PixelPoint>, ToolResult> pixel_point_arg(const std::string& tool, const Json& args,
                                                                    bool has_element) {
  if (!args.is_object()) return std::optional<PixelPoint>();
  const bool x = is_number(args, "x"), y = is_number(args, "y");
  if (x != y)
    return pointer::pointer_invalid_arguments(tool, "x and y must be passed together (a pixel focus point), or neither");
  if (!x) return std::optional<PixelPoint>();
  if (has_element)
    return core::error_result_from_string("Pass either element_token (ax) or x,y (px) to " + tool + ", not both.");
  return std::optional<PixelPoint>(PixelPoint{args["x"].get<double>(), args["y"].get<double>()});
}

pointer::CursorActionTarget key_tool_cursor_target(std::uint64_t window, std::uint32_t pid,
                                                   const std::optional<ElementTarget>& element,
                                                   std::optional<PixelPoint> pixel) {
  pointer::CursorActionTarget target;
  target.window = window;
  target.pid = pid;
  if (element) {
    actions::TargetDescription described;
    described.element = element->ref;
    target.element = described;
  }
  if (pixel) target.window_point = pointer::ScreenPoint{pixel->x, pixel->y};
  return target;
}

Task<void> key_tool_glide(const Json& args, std::uint64_t window, std::uint32_t pid,
                          const std::optional<ElementTarget>& element, std::optional<PixelPoint> pixel) {
  auto target = key_tool_cursor_target(window, pid, element, pixel);
  auto gliding = pointer::animate_agent_cursor(args.is_object() ? args : Json::object(), std::move(target));
  co_await std::move(gliding);
}

}  // namespace kiv::platform::keyboard
