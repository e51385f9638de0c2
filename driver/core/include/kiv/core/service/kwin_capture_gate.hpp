// Whether KWin capture may be used in this session: the desktop, the
// person's KWin capture switch and the desktop portal's screenshot
// permission. The display capture and the health report read the same
// answers from here.
#pragma once

#include <chrono>

namespace kiv::core {

// The switch file `kwin-window-capture` beside the driver's configuration
// file; its text, trimmed, "on" gives on and "override-portal-deny" gives
// on even when the portal denies screenshots; anything else, a missing or
// unreadable file, or no configuration folder gives off.
enum class KwinCaptureMode { off = 0, on = 1, override_portal_deny = 2 };
KwinCaptureMode kwin_capture_mode();

// False only when XDG_CURRENT_DESKTOP names desktops none of which is KDE
// (entries split at ':', trimmed, ASCII case ignored); true when it is
// unset, blank or not UTF-8, since the desktop is then unknown.
bool xdg_desktop_kde_state();

// Whether the portal's permission store says no to screenshots for
// applications without an id (its "screenshot" entry). Also yes when the
// store does not answer within kPortalDenialLimit or fails with an error
// other than "no such service/entry"; no without a session bus or store.
// The answer is reused for one second.
inline constexpr auto kPortalDenialLimit = std::chrono::seconds(5);
bool portal_denies_screenshots();

}  // namespace kiv::core
