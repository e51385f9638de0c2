// Facts of the desktop session shared by the Linux start-up and the health
// checks: the Wayland session mode (detected once per process) and the
// accessibility bus probe.
#pragma once

#include <string_view>

#include "kiv/core/pipeline/health_check.hpp"

namespace kiv::sdk {

// 0: no WAYLAND_DISPLAY (X11); 1: Wayland, native back end not switched
// on; 2: the native Wayland back end is on.
enum class WaylandMode { none = 0, opt_in_missing = 1, native = 2 };

// Detected on first use and kept for the process.
WaylandMode wayland_session_mode();
// The detection over the current environment (not cached).
WaylandMode detect_wayland_mode_now();
// KIV_DRIVER_RS_ENABLE_WAYLAND: trimmed, "", "0" and any-case "false" are
// off; every other value is on.
bool wayland_opt_in_enabled();

// Whether org.a11y.Bus has an owner on the session bus (blocking).
bool a11y_bus_has_owner();

core::HealthCheck run_linux_health_check(std::string_view name, WaylandMode mode);

}  // namespace kiv::sdk
