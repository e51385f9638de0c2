// The KWin focus adapter. KWin windows carry the driver's ids (0xE0000000 +
// registry index); KWin can bind input to one window only through the
// driver's helper script's input gate, and this build sends no such input,
// so every KWin route ends in a refusal: what is built here proves the
// target, reads KWin's active window through the helper and gives it back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "compositor/kwin_helper.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

// A KWin id with a registry entry, while KWin window capture is in effect
// ("on" without the portal denying screenshots, or "override-portal-deny").
bool kwin_window_id_live(std::uint64_t window);

// The KWin uuid behind a KWin id; none when unknown or the registry is poisoned.
std::optional<std::string> bind_kwin_input(std::uint64_t window);

// None when the id is not a live KWin id, or the protocol 2 helper is loaded
// and the window is known; else the input-binding refusal.
std::optional<std::string> kwin_foreground_route(std::uint64_t window);

// The KWin id of the window the helper reports active; none when no window
// is active or its uuid is not in the registry.
Result<std::optional<std::uint64_t>> kwin_active_window();

// Activates an exact KWin window (and pid, when given) and waits for KWin to
// report it active.
Result<Done> kwin_activate_window(std::uint64_t window, std::optional<std::int32_t> pid);

// What stands in for the input on a KWin window: always a refusal. With
// the window's KWin handle and the protocol 2 helper both present, the
// refusal says this build has no libei input (the only input KWin binds to
// one window); otherwise it is the input-binding refusal for the id.
std::string bind_kwin_input_or_refuse(std::uint64_t window);

// The KWin route: takes the interaction lock, reads KWin's active window,
// refuses the input (the action never runs) and re-activates the prior
// window when it is not the target.
Result<Done> kwin_focus_for_input(std::uint64_t window, const std::function<Result<Done>()>& action);

// The helper's record of exactly (pid, window); none for any failure on the
// way, a helper of a protocol other than 1 or 2, or no such record.
std::optional<compositor::KwinHelperWindow> kwin_helper_window_record(std::int32_t pid, std::uint64_t window);

inline constexpr const char* kKwinFocusBoundRefusal =
    "foreground_unavailable: the target window is verified, but this compositor offers only focus-bound input; "
    "refusing raw input until a target-bound input path exists";
inline constexpr const char* kKwinNoLibeiRefusal =
    "foreground_unavailable: this build has no libei input, the only input KWin can bind to one window";

}  // namespace kiv::platform::focus
