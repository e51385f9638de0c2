// The GNOME Shell focus adapter, through the proven window helper: the
// focused window is the entry flagged focused in GetRects, the target is
// activated with Activate and confirmed when GetRects shows exactly (pid, id)
// focused; the restore activates the prior window the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "compositor/shell_helper.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

// The one record of (pid, window) in the helper's list; none for a window id
// past 32 bits, a failed call, no record or two.
std::optional<compositor::ShellWindowRect> gnome_helper_window_rects(std::int32_t pid, std::uint64_t window);

struct GnomeFocus {
  std::optional<std::uint32_t> pid;
  std::uint64_t id = 0;
};
// The focused window from a GetRects reply (exposed for tests).
Result<std::optional<GnomeFocus>> gnome_focused_in(const std::string& rects_json);
Result<std::optional<GnomeFocus>> gnome_focused_window(std::chrono::steady_clock::time_point deadline);
Result<Done> gnome_activate_window(std::int32_t pid, std::uint64_t window, std::chrono::steady_clock::time_point deadline);

// The GNOME route: focus the exact target, run the action, give the focus back.
Result<Done> gnome_foreground_route(std::int32_t pid, std::uint64_t window, const std::function<Result<Done>()>& action);

}  // namespace kiv::platform::focus
