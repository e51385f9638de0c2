#include "actions/toolkit_pointer_refusal.hpp"

#include <string>

#include "input/feeder.hpp"
#include "input/pointer_target.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::actions {

bool toolkit_drops_synthetic_pointer(const std::optional<std::string>& toolkit) {
  if (!toolkit) return false;
  return *toolkit == "gtk3" || *toolkit == "gtk4" || *toolkit == "qt5" || *toolkit == "qt6" ||
         *toolkit == "libreoffice";
}

std::optional<core::ToolResult> toolkit_pointer_refusal(std::uint32_t pid, RequestedMode mode) {
  if (mode == RequestedMode::foreground) return std::nullopt;
  if (inject_socket_configured()) return std::nullopt;
  // A native Wayland window is reached only by a device the kernel feeds to
  // the compositor; the X server's own master pointers never get there.
  const bool own_pointer = session::cached_wayland_session().native() ? input::uinput_route_usable()
                                                                      : input::background_route_usable();
  if (own_pointer) return std::nullopt;
  if (!toolkit_drops_synthetic_pointer(input::detect_toolkit_from_maps(pid))) return std::nullopt;
  return background_unavailable_outcome(BackgroundReason::synthetic_pointer_ignored);
}

}  // namespace kiv::platform::actions
