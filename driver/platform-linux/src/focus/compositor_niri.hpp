// The niri focus adapter: the person's focus is a snapshot (focused window
// and every workspace), the target is proved by pid in niri's window list,
// focused with the FocusWindow action and confirmed by FocusedWindow; the
// restore brings back the prior window (or workspace) and confirms the
// workspaces. Every failure that stops the input is a foreground_unavailable
// refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "focus/focus_guard.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

struct NiriWorkspace {
  std::uint64_t id = 0;
  bool is_active = false, is_focused = false;
  std::optional<std::string> output;
  std::optional<std::uint64_t> active_window_id;
  bool operator==(const NiriWorkspace&) const = default;
};

struct NiriFocusPlan {
  std::int32_t pid = 0;
  std::uint64_t window = 0;
  std::optional<std::uint64_t> target_workspace;
  bool already_focused = false;
  // The prior focused window with its pid (when niri knows it).
  std::optional<std::pair<std::uint64_t, std::optional<std::int32_t>>> prior_window;
  std::vector<NiriWorkspace> prior_workspaces;
};

Result<std::vector<NiriWorkspace>> parse_niri_workspaces(const std::string& json);

Result<NiriFocusPlan> niri_prior_focus(std::int32_t pid, std::uint64_t window);
Result<Done> niri_focus_window(const NiriFocusPlan& plan);
Result<Done> niri_restore_focus(const NiriFocusPlan& plan, std::chrono::steady_clock::time_point deadline);
Result<Done> niri_focus_workspace(std::uint64_t workspace, std::chrono::steady_clock::time_point deadline);

// The niri route of the guarded run (takes the interaction lock).
Result<Done> niri_foreground_route(const ForegroundTarget& target, const std::function<Result<Done>()>& action);

}  // namespace kiv::platform::focus
