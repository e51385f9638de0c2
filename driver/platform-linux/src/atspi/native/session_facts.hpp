// Yes/no and size questions the accessibility layer asks the desktop session
// before it trusts that an accessible window is the window a tool named.
// Every answer is false or none when it cannot be told.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "compositor/hyprland.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::atspi {

// Records every listed (pid, window id) pair with the process's start time,
// so that a pid reused by another process does not inherit its windows.
std::vector<session::SessionWindow> record_observed_windows(std::vector<session::SessionWindow> records);
bool window_identity_observed(std::int32_t pid, std::uint64_t window_id);

// A native Wayland window that the compositor vouches for as the process's.
bool is_native_wayland_client(std::int32_t pid, std::uint64_t window_id);

std::optional<compositor::HyprlandClient> hyprland_client_for_window(std::uint64_t window_id, std::int32_t pid);
struct HyprlandWindowSummary {
  std::uint64_t address = 0;
  std::int32_t pid = 0;
  std::int32_t width = 0, height = 0;
};
std::optional<HyprlandWindowSummary> hyprland_client_size(const std::optional<compositor::HyprlandClient>& client);

bool gnome_shell_present();
// The window ids that the attested desktop-shell helper lists for `pid`.
std::optional<std::vector<std::uint64_t>> gnome_shell_window_ids(std::uint32_t pid);
bool shell_helper_attested(std::uint64_t window_id);
bool sole_shell_window_confirmed(std::uint32_t pid, std::uint64_t window_id, bool already_scoped);

}  // namespace kiv::platform::atspi
