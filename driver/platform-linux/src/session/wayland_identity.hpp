// The Wayland identity a window listing saw for a window id: its title and
// the application id the compositor gave it. The driver's compositor names
// its clients by such identities, so a window whose process the session
// cannot name can still be addressed through them. One registry per
// process; any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::platform::session {

struct WaylandIdentity {
  std::string title;
  std::string app_id;
};

// Remembers (or replaces) the identity of a window id.
void register_wayland_identity(std::uint64_t window, WaylandIdentity identity);
// The identity registered for the window id; none when it never was.
std::optional<WaylandIdentity> wayland_identity_lookup(std::uint64_t window);

}  // namespace kiv::platform::session
