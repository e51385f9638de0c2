// Keys for one X11 window, in the background when possible. An open popup
// of the target process (a menu, a combo box list) usually holds a keyboard
// grab, so keys aimed at the main window would be lost: they go to the popup
// through the master keyboard of the session whose click opened it. When
// that session is gone only the person's core keyboard would reach the
// popup, so nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::actions {

struct X11KeyDelivery {
  // "mpx_keyboard": the window or its popup through a session's master
  // keyboard.
  std::string route;
  std::optional<std::uint64_t> popup;
  bool focus_stayed = true;
};

// The session whose master clicked into the process last (a click may open
// a popup that then grabs the keyboard).
void record_popup_opener(std::uint32_t pid, const std::string& session_key);
std::optional<std::string> popup_opener(std::uint32_t pid);

// The topmost popup of the process that is not a tooltip, notification or
// drag-and-drop icon.
std::optional<x11::PopupWindow> find_process_popup_window(std::uint32_t pid);

// "pid {} has {} open, which holds a keyboard grab ...; no key was sent".
Error popup_keyboard_grab_error(const x11::PopupWindow& popup, std::optional<std::uint32_t> focus_owner);

Result<X11KeyDelivery> send_keys_to_x11_window(const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                               const std::string& key, const std::vector<std::string>& modifiers);

}  // namespace kiv::platform::actions
