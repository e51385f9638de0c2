#include "pointer/desktop_scroll.hpp"

#include <algorithm>
#include <cstdlib>

#include "actions/delivery_paths.hpp"
#include "compositor/backend_routes.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "compositor/niri.hpp"
#include "element/element_options.hpp"
#include "input/xtest.hpp"
#include "pointer/desktop_wayland.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/pointer_delivery.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"
#include "wayland/virtual_pointer.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::pointer {
namespace {

bool inject_socket_set() {
  const char* v = std::getenv("KIV_INJECT_SOCKET");
  return v != nullptr && *v != '\0' && proc::valid_utf8(v);
}

Result<Done> compositor_desktop_scroll(const DesktopScrollInput& input) {
  auto lines = desktop_compositor_scroll_lines(input);
  if (!lines) return fail(lines.error());
  return session::input_send_gate([&] { return compositor::send_compositor_command(*lines); });
}

Result<Done> virtual_pointer_desktop_scroll(const DesktopScrollInput& input) {
  auto at = resolve_desktop_point(input.x, input.y);
  if (!at) return fail(at.error());
  const bool native_paths = compositor::wayland_native_input_active();
  auto turned = wayland::wayland_pointer_scroll(at->first, at->second, input.direction, input.amount);
  if (!turned) return fail(wayland::classify_virtual_pointer_error(native_paths, turned.error()));
  return Done{};
}

}  // namespace

Result<std::pair<std::uint8_t, double>> compositor_scroll_delta(std::string_view direction) {
  // One notch of the compositor's wheel is 15 units, as a mouse wheel's.
  const std::string word = proc::ascii_lower(direction);
  if (word == "up") return std::make_pair(std::uint8_t{0}, -15.0);
  if (word == "down" || word == "page") return std::make_pair(std::uint8_t{0}, 15.0);
  if (word == "left") return std::make_pair(std::uint8_t{1}, -15.0);
  if (word == "right") return std::make_pair(std::uint8_t{1}, 15.0);
  return fail("unsupported kiv-compositor scroll direction " + element::quoted(std::string(direction)));
}

Result<std::vector<std::string>> desktop_compositor_scroll_lines(const DesktopScrollInput& input) {
  auto delta = compositor_scroll_delta(input.direction);
  if (!delta) return fail(delta.error());
  const std::string line = "e " + std::to_string(input.x) + " " + std::to_string(input.y) + " " +
                           std::to_string(delta->first) + " " + one_decimal(delta->second);
  return std::vector<std::string>(std::max<std::uint32_t>(input.amount, 1), line);
}

Result<Done> xtest_desktop_wheel(const DesktopScrollInput& input) {
  auto button = wheel_button(input.direction);
  if (!button) return fail("unknown desktop scroll direction: " + input.direction);
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  // Whatever is still held when a step fails is released when `xtest` goes
  // (on a fresh connection after a cancel).
  input::XTestInput xtest(*conn);
  if (auto moved = xtest.motion(input.x, input.y); !moved) return moved;
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(input.amount, 1); ++i) {
    if (auto turned = xtest.wheel(*button); !turned) return turned;
  }
  return xtest.sync();
}

Result<std::string_view> desktop_scroll_step(const DesktopScrollInput& input) {
  auto taken = [](Result<Done> sent, std::string_view path) -> Result<std::string_view> {
    if (!sent) return fail(sent.error());
    return path;
  };
  for (auto route : compositor::backend_routes()->desktop_pointer) {
    switch (route) {
      case compositor::kPointerKivCompositor:
        if (!inject_socket_set()) continue;
        return taken(compositor_desktop_scroll(input), actions::path::wayland_kiv_compositor);
      case compositor::kPointerVirtual:
        return taken(virtual_pointer_desktop_scroll(input), actions::path::wayland_desktop);
      case compositor::kPointerXTest:
        return taken(xtest_desktop_wheel(input), actions::path::xtest);
      default:
        continue;
    }
  }
  return fail("no Linux " + std::string(compositor::kRouteDesktopPointer) + " route applies to this desktop");
}

}  // namespace kiv::platform::pointer
