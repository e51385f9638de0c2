// The Wayland identity a window listing saw for a window id: its title and
// the application id the compositor gave it. The driver's compositor names
// its clients by such identities, so a window whose process the session
// cannot name can still be addressed through them. One registry per
// process; any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/session_window.hpp"

namespace kiv::platform::session {

struct WaylandIdentity {
  std::string title;
  std::string app_id;
};

// Remembers (or replaces) the identity of a window id.
void register_wayland_identity(std::uint64_t window, WaylandIdentity identity);
// On a Wayland session, remembers the identity of every listed window as
// the listing named it (its title and application id), replacing what an
// earlier listing said. Nothing elsewhere: X11 windows are named by their
// owner process alone.
void register_listed_wayland_identities(const std::vector<SessionWindow>& windows);
// The identity registered for the window id; none when it never was.
std::optional<WaylandIdentity> wayland_identity_lookup(std::uint64_t window);

}  // namespace kiv::platform::session
