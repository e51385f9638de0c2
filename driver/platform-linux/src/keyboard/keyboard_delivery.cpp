#include "keyboard/keyboard_delivery.hpp"

#include "input/feeder.hpp"
#include "input/pointer_target.hpp"
#include "keyboard/synthetic_chord.hpp"

namespace kiv::platform::keyboard {

namespace {

bool is_grab_focus_failure(const Error& error) {
  return error.message().find("Component.GrabFocus") != std::string::npos;
}

}  // namespace

std::optional<std::string> synthetic_key_dropping_toolkit(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return input::detect_toolkit_from_maps(pid);
}

Result<ElementKeyDelivery> mpx_keyboard_delivery(const KeyboardDeliveryRequest& request, bool route_usable,
                                                 const MasterKeySender& master) {
  if (route_usable) {
    auto sent = master(request);
    if (sent) return ElementKeyDelivery{std::move(*sent)};
    const Error& error = sent.error();
    switch (error.kind()) {
      case ErrorKind::uinput_unavailable:
      case ErrorKind::popup_keyboard_grab:
      case ErrorKind::popup_owner_gone:
      // Keys that may have landed are never sent a second time, and none
      // goes out after the deadline.
      case ErrorKind::input_may_have_landed:
      case ErrorKind::foreground_timeout:
      case ErrorKind::cached_element_gone:
        return fail(error);
      default:
        break;
    }
    if (error.message().rfind("foreground_timeout", 0) == 0) return fail(error);
    if (is_grab_focus_failure(error) || synthetic_key_dropping_toolkit(request.pid))
      return fail(Error("virtual master keyboard delivery failed: " + error.message(), error.kind()));
  }
  if (auto toolkit = synthetic_key_dropping_toolkit(request.pid))
    return fail("background_unavailable: no keyboard of this session's own can reach the window here, and " +
                *toolkit +
                " applications drop synthetic key events, so nothing was sent; use delivery_mode:\"foreground\"");
  if (request.element) {
    auto focused = element::focus_element(static_cast<std::int32_t>(request.pid), *request.element);
    if (!focused) return fail(focused.error());
    if (!*focused)
      return fail("AT-SPI Component.GrabFocus returned false for element " + std::to_string(request.element_row));
  }
  auto sent = send_synthetic_key_chord(request.window, request.point, request.key, request.modifiers);
  if (!sent) return fail(sent.error());
  return ElementKeyDelivery{};
}

Result<ElementKeyDelivery> mpx_keyboard_delivery(const KeyboardDeliveryRequest& request) {
  MasterKeySender master = [](const KeyboardDeliveryRequest& r) {
    return send_keys_to_x11_window(r.session_key, r.pid, r.window, r.key, r.modifiers, r.element);
  };
  return mpx_keyboard_delivery(request, input::background_route_usable(), master);
}

}  // namespace kiv::platform::keyboard
