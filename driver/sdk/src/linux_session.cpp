#include "linux_session.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kiv::sdk {

bool wayland_opt_in_enabled() {
  const char* raw = std::getenv("KIV_DRIVER_RS_ENABLE_WAYLAND");
  if (raw == nullptr) return false;
  std::string v = raw;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  std::size_t i = 0;
  while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
  v = v.substr(i);
  std::string lower;
  for (char c : v) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return !(lower.empty() || lower == "0" || lower == "false");
}

WaylandMode detect_wayland_mode_now() {
  if (std::getenv("WAYLAND_DISPLAY") == nullptr) return WaylandMode::none;
  return wayland_opt_in_enabled() ? WaylandMode::native : WaylandMode::opt_in_missing;
}

WaylandMode wayland_session_mode() {
  static std::once_flag once;
  static WaylandMode mode = WaylandMode::none;
  std::call_once(once, [] { mode = detect_wayland_mode_now(); });
  return mode;
}

}  // namespace kiv::sdk
