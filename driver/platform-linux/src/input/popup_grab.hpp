// Keyboard-grabbing popups: a menu or combo list of an X11 application is an
// override-redirect window whose client grabs the keyboard while it is open,
// so keys from a master keyboard other than the one whose click opened it
// are dropped. This finds a target's popup, remembers which session's click
// opened which popup, and decides where keys for such a target go: the
// caller's master keyboard (no popup), the master keyboard of the session
// that opened the popup, or nowhere (a worded refusal). The core keyboard,
// which the person uses, is never used here: that is the guarded foreground
// road's business.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::input {

// The topmost viewable override-redirect window of the pid that is not a
// tooltip, notification or drag icon; none when there is none or the X
// server cannot be reached.
std::optional<x11::PopupWindow> find_grab_popup(std::uint32_t pid);

// The process owning the core input focus window (the focus window or one of
// its seven nearest ancestors); none for None, PointerRoot or the root.
std::optional<std::uint32_t> core_focus_owner_pid();

// "pid {} has {popup} open, which holds a keyboard grab that drops keys from
// the virtual keyboard, and the core focus belongs to {pid {}|no window}; no
// key was sent" (kind popup_keyboard_grab).
Error popup_keyboard_grab_error(std::uint32_t pid, const x11::PopupWindow& popup,
                                std::optional<std::uint32_t> focus_owner);

// ---- which session opened which popup ------------------------------------

// The target's popups before a session's click, and the record, after it, of
// the ones the click opened (they hold that session's master keyboard).
void record_session_popups(const std::string& session_key, std::uint32_t pid,
                           const std::vector<std::uint64_t>& before);
std::vector<std::uint64_t> popup_ids_of(std::uint32_t pid);
// The session whose click opened the popup, while that popup is still
// viewable; popup_owner_gone otherwise.
Result<std::string> resolve_key_session(std::uint64_t popup_window);
// Forgets a session's popups (its masters went away).
void forget_session_popups(const std::string& session_key);

// ---- the popup-aware key route (background) --------------------------------

struct PopupAwareRoute {
  std::string session_key;  // whose master keyboard delivers
  std::uint64_t window = 0;  // where that keyboard is focused
  std::optional<x11::PopupWindow> grab_popup;
};

// Where background keys for the target go: the caller's master on the
// target window when no popup holds the keyboard; the opener's master on the
// popup when a live session opened it; otherwise popup_keyboard_grab. When
// the core focus is in the target, the refusal says that only the core
// keyboard reaches the popup, which only the foreground road may use.
Result<PopupAwareRoute> choose_popup_aware_route(std::uint32_t pid, std::uint64_t window,
                                                 const std::string& session_key);

}  // namespace kiv::platform::input
