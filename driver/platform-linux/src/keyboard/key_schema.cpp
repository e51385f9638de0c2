#include "keyboard/key_schema.hpp"

#include <nlohmann/json.hpp>

namespace kiv::platform::keyboard {

Json session_arg_schema() {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] =
      "For multi-call work, prefer a short public session label and repeat it on every call that accepts it.";
  return p;
}

Json add_delivery_mode_schema() {
  Json p = Json::object();
  p["type"] = "string";
  p["enum"] = Json::array({"background", "foreground"});
  p["description"] =
      "Input delivery mode. 'background' (default) never activates or raises the target window. On X11 it injects "
      "via XTEST / the XInput2 master pointer (no focus steal). On Wayland it goes through libei + "
      "xdg-desktop-portal, which injects to the compositor's input focus \xE2\x80\x94 Wayland's security model has "
      "no per-window background targeting, so a specific non-focused window cannot be aimed at; when no libei "
      "backend is available the tool returns a structured background_unavailable error. 'foreground' is the "
      "explicit escalation: activate the target (X11 _NET_ACTIVE_WINDOW; Wayland compositor activate), inject, then "
      "restore the prior active window \xE2\x80\x94 a brief focus swap unless the target was already active. Matches "
      "the macOS / Windows delivery_mode surface.";
  p["default"] = "background";
  return p;
}

Json add_coordinate_frame_schema() {
  Json p = Json::object();
  p["type"] = "string";
  p["enum"] = Json::array({"window", "desktop"});
  p["description"] =
      "Frame of x/y (and from_x/from_y/to_x/to_y). Default \"window\": window-local screenshot pixels as returned by "
      "get_window_state. \"desktop\": full-screen pixels as returned by get_desktop_state, translated to the target "
      "window. Passing scope:\"desktop\" together with pid/window_id means the same thing.";
  return p;
}

}  // namespace kiv::platform::keyboard
