#include "actions/background_refusal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "actions/process_tree.hpp"
#include "input/feeder.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::actions {
namespace {

constexpr std::string_view kSuggestion = "Retry this action with delivery_mode:\"foreground\".";
constexpr std::string_view kEscalationReason =
    "background input is unavailable on this surface; retry this action with delivery_mode:\"foreground\".";
constexpr std::string_view kUinputHint =
    "Background keyboard delivery on X11 needs a virtual master keyboard fed by a uinput device. Grant this process "
    "access to /dev/uinput (modprobe uinput; chmod 0666 /dev/uinput, or add the driver's user to the 'input' group "
    "and restart it) and retry. Xvfb/Xtigervnc cannot hot-add input devices, so the route is unavailable there.";
constexpr std::string_view kAtspiStart =
    "Start the AT-SPI bus (`/usr/libexec/at-spi-bus-launcher`) or enable accessibility in your desktop's settings.";

core::ToolResult refusal(std::string text, Json structured) {
  core::ToolResult result;
  result.content.push_back(core::ToolContent::text_item(std::move(text)));
  result.set_structured(std::move(structured));
  result.is_error = true;
  return result;
}

}  // namespace

bool inject_socket_configured() {
  const char* value = std::getenv("KIV_INJECT_SOCKET");
  return value != nullptr && *value != '\0' && proc::valid_utf8(value);
}

std::string_view background_reason_text(BackgroundReason reason) {
  switch (reason) {
    case BackgroundReason::menu_takes_input:
      return "this menu only publishes its items once it is open, and an open menu takes the keyboard and pointer "
             "from the user until it closes, so their typing would be lost";
    case BackgroundReason::chromium:
      return "Chromium/Electron drops synthetic pointer and keyboard events sent to a window that does not have the "
             "input focus. In the background only accessibility actions reach it: a left click on a button, link or "
             "other control, by element_token or at its pixel";
    case BackgroundReason::synthetic_pointer_ignored:
      return "this app reads pointer and wheel input only from real input devices and discards synthetic events, "
             "and this display server cannot add the agent's own pointer device, so the event would be lost";
    case BackgroundReason::no_focus_free_backend:
      return "the requested target has no focus-free input backend; the remaining input route can only deliver to "
             "the globally focused widget";
    case BackgroundReason::webkitgtk:
      return "WebKitGTK rejects synthetic XSendEvent input and this session has no real target-addressed pointer "
             "backend";
    case BackgroundReason::qt_shortcut:
      return "Qt runs a keyboard shortcut sent to a window that is not active only when it comes from the agent's "
             "own keyboard device, and this display server cannot add one (it needs a writable /dev/uinput, which "
             "Xvfb and Xtigervnc never offer); the synthetic chord would arrive and trigger nothing. For a command "
             "that is in a menu, invoke_menu runs it in the background";
  }
  return "";
}

core::ToolResult route_refusal_outcome(std::string_view detail) {
  Json s = Json::object();
  s["ok"] = false;
  s["code"] = "background_unavailable";
  s["reason"] = "unsupported_operation";
  s["detail"] = std::string(detail);
  s["route"] = "synthetic_events";
  s["verified"] = false;
  s["effect"] = "refused";
  return refusal("background_unavailable: " + std::string(detail), std::move(s));
}

core::ToolResult background_unavailable_outcome(BackgroundReason reason) {
  const std::string detail(background_reason_text(reason));
  Json s = Json::object();
  s["detail"] = detail;
  s["effect"] = "refused";
  s["code"] = "background_unavailable";
  s["suggestion"] = std::string(kSuggestion);
  Json escalation = Json::object();
  escalation["recommended"] = "foreground";
  escalation["reason"] = std::string(kEscalationReason);
  s["escalation"] = std::move(escalation);
  return refusal("Background delivery is not available: " + detail +
                     ". Retry this action with delivery_mode:\"foreground\"; Kiv Driver will activate the target "
                     "window, confirm it holds the input focus, and deliver real input to it.",
                 std::move(s));
}

core::ToolResult with_uinput_keyboard_hint(core::ToolResult result) {
  result.content.push_back(core::ToolContent::text_item(std::string(kUinputHint)));
  if (Json* s = result.structured_json(); s != nullptr && s->is_object()) (*s)["hint"] = std::string(kUinputHint);
  return result;
}

bool uinput_device_writable() {
  int fd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

core::ToolResult atspi_unavailable_outcome(bool quiet) {
  auto result = background_unavailable_outcome(BackgroundReason::no_focus_free_backend);
  if (!quiet) {
    result.content.push_back(core::ToolContent::text_item("AT-SPI is unavailable. " + std::string(kAtspiStart) +
                                                          " Or use delivery_mode \"foreground\"."));
  }
  if (session::cached_wayland_session().native()) return result;
  if (uinput_device_writable()) return result;
  return with_uinput_keyboard_hint(std::move(result));
}

std::optional<core::ToolResult> chromium_background_refusal(std::uint32_t pid, RequestedMode mode) {
  if (mode == RequestedMode::foreground) return std::nullopt;
  if (!is_chromium_family_app(pid)) return std::nullopt;
  if (inject_socket_configured()) return std::nullopt;
  // The same answer as the routes that would carry the input.
  if (input::uinput_route_usable()) return std::nullopt;
  return background_unavailable_outcome(BackgroundReason::chromium);
}

std::optional<core::ToolResult> webkitgtk_pointer_refusal(std::uint32_t pid, RequestedMode mode) {
  if (mode == RequestedMode::foreground) return std::nullopt;
  if (!has_webkit_helper_process(pid)) return std::nullopt;
  if (inject_socket_configured()) return std::nullopt;
  if (input::background_route_usable()) return std::nullopt;
  return background_unavailable_outcome(BackgroundReason::webkitgtk);
}

std::optional<core::ToolResult> background_delivery_refusal(RequestedMode mode, bool needs_background) {
  if (!session::cached_wayland_session().native()) return std::nullopt;
  if (needs_background && inject_socket_configured()) return std::nullopt;
  if (mode == RequestedMode::foreground) return std::nullopt;
  return background_unavailable_outcome(BackgroundReason::no_focus_free_backend);
}

bool native_hyprland_session(RequestedMode mode) {
  if (mode != RequestedMode::foreground) return false;
  auto s = session::cached_wayland_session();
  return s.native() && s.compositor == session::Compositor::hyprland;
}

}  // namespace kiv::platform::actions
